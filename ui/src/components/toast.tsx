// The single toast of the window.
//
//   useToast(): { showToast(message: string, type: "success" | "error"): void }
//
// A toast shown while another is visible replaces it and restarts its 4000 ms.
// <Toast /> draws it; the timer runs only while <Toast /> is on screen, so a
// toast raised before the main screen appears gets its full time there.
import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useState,
  type ReactNode,
} from "react";
import { CircleCheck, CircleExclamationPoint, X } from "lucide-react";

export type ToastType = "success" | "error";

export const TOAST_DURATION_MS = 4000;

export interface ToastState {
  message: string;
  type: ToastType;
  isVisible: boolean;
  // Bumped on every showToast, so the same text shown again restarts the timer.
  serial: number;
}

interface ToastApi {
  showToast: (message: string, type: ToastType) => void;
}

interface ToastContextValue extends ToastApi {
  toast: ToastState;
  hideToast: () => void;
}

const ToastContext = createContext<ToastContextValue | null>(null);

export function ToastProvider({ children }: { children: ReactNode }) {
  const [toast, setToast] = useState<ToastState>({
    message: "",
    type: "success",
    isVisible: false,
    serial: 0,
  });
  const showToast = useCallback((message: string, type: ToastType) => {
    setToast((t) => ({ message, type, isVisible: true, serial: t.serial + 1 }));
  }, []);
  const hideToast = useCallback(() => setToast((t) => ({ ...t, isVisible: false })), []);
  const value = useMemo(() => ({ toast, showToast, hideToast }), [toast, showToast, hideToast]);
  return <ToastContext.Provider value={value}>{children}</ToastContext.Provider>;
}

function useToastContext(): ToastContextValue {
  const value = useContext(ToastContext);
  if (!value) throw new Error("useToast needs a ToastProvider");
  return value;
}

export function useToast(): ToastApi {
  const { showToast } = useToastContext();
  return useMemo(() => ({ showToast }), [showToast]);
}

export function Toast() {
  const { toast, hideToast } = useToastContext();
  const { isVisible, serial } = toast;

  useEffect(() => {
    if (!isVisible) return;
    const timer = window.setTimeout(hideToast, TOAST_DURATION_MS);
    return () => window.clearTimeout(timer);
  }, [isVisible, serial, hideToast]);

  if (!isVisible) return null;
  const isError = toast.type === "error";
  return (
    <div
      className={`toast toast-${toast.type}`}
      role={isError ? "alert" : "status"}
      aria-live={isError ? "assertive" : "polite"}
    >
      {isError ? (
        <CircleExclamationPoint className="toast-icon" aria-hidden="true" />
      ) : (
        <CircleCheck className="toast-icon" aria-hidden="true" />
      )}
      <span className="toast-message">{toast.message}</span>
      <button
        type="button"
        className="icon-button toast-close"
        aria-label="Fermer"
        onClick={hideToast}
      >
        <X aria-hidden="true" />
      </button>
    </div>
  );
}
