// Chinese sentences for what the server says in English about a file it cannot preview and about what a
// workbook's preview does not show as it is: the sentence is what the user reads, the server's own text
// stays behind 详细信息 for whoever needs it.

// A reason of an "unsupported" preview answer, by its start; null: the text is already the user's own.
const REASONS: [RegExp, string][] = [
  [/^File is unavailable: /, "文件不存在或无法读取"],
  [/^Not a regular file$/, "这不是一个普通文件，无法预览"],
  [/^Office\/PDF files larger than 50 MB cannot be previewed$/, "超过 50 MB 的 Office/PDF 文件无法预览"],
  [/^File type '.*' is not supported$/, "暂不支持预览此类型的文件"],
  [/^Cannot read Office file: /, "无法读取该文件"],
  [/^Invalid Office document archive: /, "文件已损坏或被截断，或并不是其扩展名所示的 Office 文档"],
  [/^Office document contains too many archive entries$/, "文档包含的部件过多，无法预览"],
  [/^Unsupported Office format$/, "不支持预览此 Office 格式"],
  [/^Invalid Office document entry: /, "文档中有无法读取的部件（可能已加密或损坏）"],
  [/^Office document expands beyond the 500 MB preview limit$/, "文档解压后超过 500 MB，可能是压缩炸弹，无法预览"],
  [/^Office document is missing required package entries$/, "文档缺少必需的部件：它可能不是其扩展名所示的格式（例如被命名为 .docx 的工作簿）"],
  [/^(PDF preview cache task failed|Spreadsheet preview cache task failed|Preview cache hash task failed|Office document validation failed): /, "准备预览时出错，请稍后重试"],
  [/^(Preview converter is unavailable|Preview converter task failed: )/, "文档转换暂不可用，请稍后重试"],
  [/^File is not valid UTF-8$/, "文件不是 UTF-8 编码的文本（例如以 GBK 编码保存的 CSV），无法预览；请将它另存为 UTF-8 编码后再打开"],
  [/^File is too large to preview$/, "文件过大，无法预览"],
];

export interface Explained {
  // The sentence shown.
  text: string;
  // The server's own text, shown behind 详细信息 (absent when the sentence is that text).
  details?: string;
}

const hasChinese = (text: string) => /[\u4e00-\u9fff]/.test(text);

// A reason why a file has no preview, as the user reads it.
export function explainReason(reason: string): Explained {
  if (hasChinese(reason)) return { text: reason };
  for (const [pattern, text] of REASONS) if (pattern.test(reason)) return { text, details: reason };
  return { text: "无法预览此文件", details: reason };
}

// A warning of a workbook's styles, by its category.
const WARNINGS: [RegExp, string][] = [
  [/^conditional-icon/, "部分图标集条件格式无法按原样显示"],
  [/^conditional-format/, "部分条件格式规则无法显示"],
  [/^data-bar/, "部分数据条无法按原样显示"],
  [/^gradient-fill$/, "渐变填充以近似的单色显示"],
  [/^pattern-fill$/, "图案填充以近似的颜色显示"],
  [/^diagonal-border$/, "对角线边框未显示"],
  [/^drawing-image-limit$/, "图片过多或过大，只显示了一部分"],
  [/^drawing/, "部分图片无法显示"],
  [/^cell-comment-limit$/, "批注过多，只显示了一部分"],
  [/^(cell-comment|threaded-comment)/, "部分批注无法显示"],
  [/^worksheet-object/, "工作表中的部分对象无法读取"],
  [/(style|ooxml)/, "部分样式无法读取，相关单元格按默认样式显示"],
];

export function explainWarning(category: string, message: string): Explained {
  if (hasChinese(message)) return { text: message };
  for (const [pattern, text] of WARNINGS) if (pattern.test(category)) return { text, details: message };
  return { text: "部分内容无法按原样显示", details: message };
}
