// The server's English answers about a file it cannot preview, and its workbook warnings, as the Chinese
// sentences a user reads, the server's text kept for 详细信息.
import { describe, expect, it } from "vitest";
import { explainReason, explainWarning } from "../src/preview/xlsx/messages";

describe("reasons a file has no preview", () => {
  it.each([
    // A truncated workbook, a PDF named .xlsx: the archive cannot be read.
    ["Invalid Office document archive: could not find central directory", "文件已损坏或被截断，或并不是其扩展名所示的 Office 文档"],
    // A zip bomb.
    ["Office document expands beyond the 500 MB preview limit", "文档解压后超过 500 MB，可能是压缩炸弹，无法预览"],
    // A workbook named .docx.
    ["Office document is missing required package entries", "文档缺少必需的部件：它可能不是其扩展名所示的格式（例如被命名为 .docx 的工作簿）"],
    ["Office document contains too many archive entries", "文档包含的部件过多，无法预览"],
    ["Invalid Office document entry: encrypted entry", "文档中有无法读取的部件（可能已加密或损坏）"],
    ["Cannot read Office file: Permission denied", "无法读取该文件"],
    ["Unsupported Office format", "不支持预览此 Office 格式"],
    ["File is unavailable: No such file or directory", "文件不存在或无法读取"],
    ["Not a regular file", "这不是一个普通文件，无法预览"],
    ["Office/PDF files larger than 50 MB cannot be previewed", "超过 50 MB 的 Office/PDF 文件无法预览"],
    ["File type 'txt' is not supported", "暂不支持预览此类型的文件"],
    ["Spreadsheet preview cache task failed: cancelled", "准备预览时出错，请稍后重试"],
    ["Preview converter task failed: crashed", "文档转换暂不可用，请稍后重试"],
    // A CSV saved in GBK: refused, as text previews are UTF-8, in the user's words.
    ["File is not valid UTF-8", "文件不是 UTF-8 编码的文本（例如以 GBK 编码保存的 CSV），无法预览；请将它另存为 UTF-8 编码后再打开"],
    ["File is too large to preview", "文件过大，无法预览"],
    ["something the page has not met", "无法预览此文件"],
  ])("%s", (reason, text) => {
    expect(explainReason(reason)).toEqual({ text, details: reason });
  });

  it("a reason in Chinese is shown as it is", () => {
    expect(explainReason("工作簿已加密，无法预览")).toEqual({ text: "工作簿已加密，无法预览" });
  });
});

describe("workbook warnings", () => {
  it.each([
    ["conditional-format", "Conditional formatting rule 'aboveAverage' is not rendered", "部分条件格式规则无法显示"],
    ["conditional-icon-custom", "Custom icon sets are not rendered", "部分图标集条件格式无法按原样显示"],
    ["pattern-fill", "Pattern fills are approximated by the native spreadsheet preview", "图案填充以近似的颜色显示"],
    ["gradient-fill", "Gradient fills are approximated", "渐变填充以近似的单色显示"],
    ["diagonal-border", "Diagonal borders are not rendered", "对角线边框未显示"],
    ["drawing-image-limit", "Spreadsheet images exceed the 16 MB preview limit", "图片过多或过大，只显示了一部分"],
    ["drawing-image", "XLSX image 'xl/media/a.emf' exceeds the 5 MB preview limit", "部分图片无法显示"],
    ["cell-comment-limit", "Only the first 1000 comments are shown", "批注过多，只显示了一部分"],
    ["threaded-comment", "Threaded comments are shown as notes", "部分批注无法显示"],
    ["style-parse", "styles could not be read", "部分样式无法读取，相关单元格按默认样式显示"],
    ["ooxml-extension-parse", "bad part", "部分样式无法读取，相关单元格按默认样式显示"],
    ["something-new", "A new warning", "部分内容无法按原样显示"],
  ])("%s", (category, message, text) => {
    expect(explainWarning(category, message)).toEqual({ text, details: message });
  });
});
