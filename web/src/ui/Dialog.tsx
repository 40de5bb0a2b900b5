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

// Asks before something is deleted for good: what goes with it, the thing's name, 取消 (focused) and 删除.
export function ConfirmDelete(props: { title: string; what: string; name: string | null; onCancel: () => void; onConfirm: () => void }) {
  return (
    <Dialog open={props.name !== null} title={props.title} onClose={props.onCancel}>
      <p>{props.what}</p>
      <p>
        <strong>{props.name}</strong>
      </p>
      <div className="dialog-buttons">
        <button type="button" className="btn" onClick={props.onCancel} autoFocus>
          取消
        </button>
        <button type="button" className="btn btn-danger" onClick={props.onConfirm}>
          删除
        </button>
      </div>
    </Dialog>
  );
}

// The foot of an edit form: its error, the save button (off while saving) and 取消.
export function FormFoot(props: { error: string | null; saving: boolean; saveLabel: string; onCancel: () => void }) {
  return (
    <>
      {props.error ? (
        <p className="form-error" role="alert">
          {props.error}
        </p>
      ) : null}
      <div className="settings-actions">
        <button type="submit" className="btn btn-primary" disabled={props.saving}>
          {props.saveLabel}
        </button>
        <button type="button" className="btn" onClick={props.onCancel}>
          取消
        </button>
      </div>
    </>
  );
}
