// The help, a chunk of its own: few sessions open it. What the page offers and how to reach it, then the
// keyboard shortcuts; on a phone what it cannot do (shortcuts, dragging files in) is left out.
import { Dialog } from "./Dialog";
import { t } from "../i18n";

// [what, how, whether it needs a desk (a keyboard or a mouse to drag with)]
export const HELP_TOPICS: [string, string, boolean][] = [
  ["对话", "在下方输入框写下问题，点「发送」；回答进行中可以点「停止」。", false],
  ["换行与发送", "Enter 发送，Shift+Enter 换行。", true],
  ["附件", "点「+」或「上传」添加文件和图片；已发送的附件点名称即可预览。", false],
  ["拖放与粘贴", "也可以把文件拖到输入框，或直接粘贴截图。", true],
  ["回答中断", "连接或云端中断时，已显示的内容会保留为「未保存的部分回答」，可以重试或复制。", false],
  ["数字员工与定时任务", "让数字员工按计划自动完成工作，在「数字员工」「定时任务」里创建和查看。", false],
  ["技能与 MCP 服务", "在「技能」里安装、导入、停用或删除技能；在「MCP 服务」里接入外部工具。", false],
  ["IM 频道", "把 Telegram、微信、企业微信、飞书、钉钉、WhatsApp 接入后，可以在聊天软件里使用。", false],
  ["云端存储与云同步", "在「云同步」里选择同步方式和内容，「立即同步」手动同步一次。", false],
  ["设置与账户", "「设置」里调整外观、网络与日志；「账户」里查看余额和使用记录。", false],
];

export function ShortcutsHelp(props: { isMac: boolean; onClose: () => void }) {
  return (
    <Dialog open title="帮助" onClose={props.onClose}>
      <dl className="help-topics" data-testid="help-topics">
        {HELP_TOPICS.map(([what, how, desk]) => (
          <div key={what} className={desk ? "help-desk-only" : undefined}>
            <dt>{what}</dt>
            <dd>{how}</dd>
          </div>
        ))}
      </dl>
      <h3 className="help-desk-only">{t("shortcuts")}</h3>
      <table className="shortcuts help-desk-only">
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
