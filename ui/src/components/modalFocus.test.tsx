import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useRef, useState } from "react";
import { describe, expect, it } from "vitest";
import { useModalFocus } from "./modalFocus";

function Dialog({ onClose }: { onClose: () => void }) {
  const panel = useRef<HTMLDivElement>(null);
  useModalFocus(panel, true, onClose);
  return (
    <div ref={panel} role="dialog" aria-label="Boîte">
      <button type="button" onClick={onClose}>
        Fermer
      </button>
      <button type="button" disabled>
        Inactif
      </button>
      <input aria-label="Champ" />
      <span tabIndex={-1}>pas focalisable</span>
      <a href="#x">Lien</a>
    </div>
  );
}

function Page() {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        Ouvrir
      </button>
      <button type="button">Derrière</button>
      {open && <Dialog onClose={() => setOpen(false)} />}
    </>
  );
}

describe("modal focus", () => {
  it("starts on the first focusable element, wraps Tab both ways and returns the focus on close", async () => {
    const user = userEvent.setup();
    render(<Page />);
    const opener = screen.getByRole("button", { name: "Ouvrir" });
    await user.click(opener);

    const close = screen.getByRole("button", { name: "Fermer" });
    const link = screen.getByRole("link", { name: "Lien" });
    expect(close).toHaveFocus();

    await user.tab();
    expect(screen.getByRole("textbox", { name: "Champ" })).toHaveFocus();
    await user.tab();
    expect(link).toHaveFocus();
    await user.tab();
    expect(close).toHaveFocus();
    await user.tab({ shift: true });
    expect(link).toHaveFocus();

    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
    expect(opener).toHaveFocus();
  });

  it("brings a focus that left the panel back inside on Tab", async () => {
    const user = userEvent.setup();
    render(<Page />);
    await user.click(screen.getByRole("button", { name: "Ouvrir" }));
    screen.getByRole("button", { name: "Derrière" }).focus();
    await user.tab();
    expect(screen.getByRole("button", { name: "Fermer" })).toHaveFocus();
  });
});
