import { useEffect, useState } from "react";
import { getAppVersion } from "../../lib/bridge";
import { logger } from "../../lib/logger";

// Read once by the dialog, which stays mounted with the main screen.
export function useAppVersion(): string {
  const [version, setVersion] = useState("");
  useEffect(() => {
    let alive = true;
    getAppVersion().then(
      (v) => {
        if (alive && typeof v === "string") setVersion(v);
      },
      (e: unknown) => logger.error("Failed to get app version:", e),
    );
    return () => {
      alive = false;
    };
  }, []);
  return version;
}

export function VersionLine({ version }: { version: string }) {
  if (version === "") return null;
  return <p className="settings-version">Version {version}</p>;
}
