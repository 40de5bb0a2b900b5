// A modal dialog on the platform's <dialog>: showModal makes the rest of the page inert, so focus stays
// inside, and Esc closes it.
import { useEffect, useRef, type ReactNode } from "react";
import { useActivityFlag } from "../state/use_activity";

export function Dialog(props: { open: boolean; title: string; onClose: () => void; children: ReactNode }) {
  const ref = useRef<HTMLDialogElement>(null);
  const { open, onClose } = props;
  useActivityFlag("modalOpen", open);
  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (open && !dialog.open) dialog.showModal();
    if (!open && dialog.open) dialog.close();
  }, [open]);
  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    const closed = () => onClose();
    dialog.addEventListener("close", closed);
    return () => dialog.removeEventListener("close", closed);
  }, [onClose]);
  return (
    <dialog ref={ref} aria-label={props.title}>
      {open ? (
        <>
          <h2>{props.title}</h2>
          {props.children}
        </>
      ) : null}
    </dialog>
  );
}
