// The keyboard shortcuts' help, a chunk of its own: few sessions open it.
import { t } from "../i18n";
import { Dialog } from "./Dialog";

export function ShortcutsHelp(props: { isMac: boolean; onClose: () => void }) {
  return (
    <Dialog open title={t("shortcuts")} onClose={props.onClose}>
      <table className="shortcuts">
        <tbody>
          <tr>
            <td>
              <kbd>{props.isMac ? "⌘" : "Ctrl"}</kbd> + <kbd>K</kbd>
            </td>
            <td>{t("shortcutSearch")}</td>
          </tr>
          <tr>
            <td>
              <kbd>{props.isMac ? "⌥" : "Alt"}</kbd> + <kbd>N</kbd>
            </td>
            <td>{t("shortcutNew")}</td>
          </tr>
          <tr>
            <td>
              <kbd>?</kbd> / <kbd>F1</kbd>
            </td>
            <td>{t("shortcutHelp")}</td>
          </tr>
          <tr>
            <td>
              <kbd>Esc</kbd>
            </td>
            <td>{t("shortcutClose")}</td>
          </tr>
        </tbody>
      </table>
      <div className="dialog-buttons">
        <button type="button" className="btn" onClick={props.onClose} autoFocus>
          {t("close")}
        </button>
      </div>
    </Dialog>
  );
}
