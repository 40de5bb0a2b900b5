// The spreadsheet preview: the workbook copy fetched and read in the page, its sheets as tabs, and the
// active sheet drawn as a virtualised grid with the server's styles document laid over the values.
import "./spreadsheet.css";
import { useVirtualizer } from "@tanstack/react-virtual";
import { useCallback, useEffect, useMemo, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { ExplainedText } from "./Explained";
import { ConditionalIconSvg } from "./icons";
import { explainWarning } from "./messages";
import { cellLayout, linkTarget, rowHeightForFont, safeLinkUrl, type Measure } from "./layout";
import { isGeneralNumber, mergeAt, mergesOver, type SheetRows } from "./sheet_xml";
import { sheetWorker } from "./sheet_jobs";
import { Align, MAX_COLUMNS, MAX_ROWS, cellKey, openWorkbook, parseCellRef, type Merge, type SheetData, type Workbook } from "./reader";
import { at, cellCss, fontCss, resolveCellStyle, rotationCss, withOwnStyles, type CellStyle, type PreviewComment, type SheetStyles, type StylesDocument } from "./styles";
import { RECORD_LIMIT } from "./workbook_styles";

const HEADER_HEIGHT = 22;
const ROW_HEADER_WIDTH = 48;

export interface SpreadsheetPayload {
  fileName: string;
  // The workbook copy; empty while the preview answer is on its way.
  resourceUrl: string;
  styles?: StylesDocument;
  // The workbook's bytes fetched already (at once with the preview answer): values are drawn from them,
  // and the styles laid over them when the answer comes. A retry fetches the copy.
  bytes?: Promise<ArrayBuffer>;
}

type Load =
  | { status: "loading" }
  | { status: "fetch-failed"; message: string }
  | { status: "unreadable"; message: string }
  | { status: "ready"; workbook: Workbook };

// `complete` is false while only the sheet's first screen is drawn and the whole sheet is still read.
type SheetLoad = { status: "loading" } | { status: "unreadable"; message: string } | { status: "ready"; sheet: SheetData; complete: boolean };

// The rows read first, to draw the first screen at once.
const FIRST_SCREEN_ROWS = 200;

// A sheet drawn so far with the rows read since laid over it: a new sheet of the same arrays (the rows are
// the whole read's, so they only grow), which the grid draws as one more stretch of rows.
export function withRows(base: SheetData | null, rows: SheetRows, name: string): SheetData {
  const sheet: SheetData = base
    ? { ...base, setHeights: new Set(base.setHeights), valueColors: new Map(base.valueColors) }
    : {
        name,
        rowCount: 0,
        columnCount: 1,
        columnsCut: false,
        rowsCut: false,
        values: [],
        aligns: [],
        merges: { count: 0, ranges: new Int32Array(0) },
        columnWidths: new Float64Array(0),
        rowHeights: new Float64Array(0),
        defaultColumnWidth: rows.defaultColumnWidth,
        defaultRowHeight: rows.defaultRowHeight,
        digit: rows.digit,
        setHeights: new Set(),
        valueColors: new Map(),
        links: new Map(),
        generals: [],
      };
  const generals = (sheet.generals ??= []);
  rows.values.forEach((v, i) => {
    sheet.values[rows.from + i] = v;
    sheet.aligns[rows.from + i] = rows.aligns[i];
    generals[rows.from + i] = rows.generals[i];
  });
  const rowCount = Math.max(sheet.rowCount, rows.from + rows.values.length, 1);
  if (rowCount > sheet.rowHeights.length) {
    const heights = new Float64Array(rowCount).fill(sheet.defaultRowHeight);
    heights.set(sheet.rowHeights);
    sheet.rowHeights = heights;
  } else sheet.rowHeights = sheet.rowHeights.slice();
  for (const [r, h] of rows.heights) {
    if (r < rowCount) sheet.rowHeights[r] = Number.isFinite(h) ? h : sheet.defaultRowHeight;
    sheet.setHeights.add(r);
  }
  sheet.rowCount = rowCount;
  if (rows.columnCount >= sheet.columnCount) {
    sheet.columnCount = rows.columnCount;
    sheet.columnWidths = rows.columnWidths;
  }
  for (const [key, color] of rows.valueColors) sheet.valueColors.set(key, color);
  if (rows.merges) sheet.merges = rows.merges;
  if (rows.styleIds) {
    const own = sheet.styleIds;
    sheet.styleIds = { cells: new Map(own?.cells), rows: new Map(own?.rows), columns: rows.styleIds.columns };
    for (const [key, id] of rows.styleIds.cells) sheet.styleIds.cells.set(key, id);
    for (const [r, id] of rows.styleIds.rows) sheet.styleIds.rows.set(r, id);
  }
  return sheet;
}

const failureOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

// The notices above the grid, from the styles document.
export function stylesNotices(styles: StylesDocument | undefined): { approximate: boolean; unavailable: boolean; stale: boolean } {
  const d = styles?.formulaDiagnostics;
  return {
    approximate: styles?.status === "partial",
    unavailable: styles === undefined || styles.status === "unavailable",
    // Only formulas can hold stale results: a workbook without any says nothing, whatever its calculation
    // settings (some writers ask every workbook to be recalculated on open).
    stale: !!d && d.formulaCount > 0 && (d.recalculateOnOpen || d.manualCalculation || d.missingCachedResultCount > 0),
  };
}

// A part past the size bound that the server left out: where its styles were read here instead, what is
// still missing is the conditional formatting the server works out.
const PART_TOO_LARGE = /is too large$/;

function Warnings(props: { styles: StylesDocument | undefined; ownStyles: boolean }) {
  // One line per cause: a warning said twice, for the same place, is shown once.
  const seen = new Set<string>();
  const lines = (props.styles?.warnings ?? []).flatMap((w) => {
    const explained = props.ownStyles && /style/.test(w.category) && PART_TOO_LARGE.test(w.message) ? { text: "工作簿的部件过大，单元格样式已由浏览器读取，条件格式无法显示", details: w.message } : explainWarning(w.category, w.message);
    const key = `${w.sheet ?? ""}\u0000${w.range ?? ""}\u0000${w.category}\u0000${w.message}`;
    if (seen.has(key)) return [];
    seen.add(key);
    return [{ w, explained }];
  });
  if (lines.length === 0) return null;
  return (
    <ul className="xl-warnings" data-testid="xl-warnings">
      {lines.map(({ w, explained }, i) => (
        <li key={i} data-category={w.category}>
          {w.sheet ? <span className="xl-warning-sheet">{w.sheet}{w.range ? `!${w.range}` : ""}：</span> : null}
          <ExplainedText explained={explained} />
        </li>
      ))}
    </ul>
  );
}

function Notice(props: { id: string; title: string; children?: ReactNode }) {
  return (
    <div className="xl-notice" role="note" data-testid={props.id}>
      <p>{props.title}</p>
      {props.children}
    </div>
  );
}

function Notices(props: { styles: StylesDocument | undefined; ownStyles?: boolean }) {
  const n = stylesNotices(props.styles);
  const ownStyles = props.ownStyles ?? false;
  return (
    <div className="xl-notices">
      {n.approximate ? (
        <Notice id="xl-notice-partial" title="部分样式为近似显示">
          <Warnings styles={props.styles} ownStyles={ownStyles} />
        </Notice>
      ) : null}
      {n.unavailable ? (
        <Notice id="xl-notice-unavailable" title="无法显示工作簿样式">
          <Warnings styles={props.styles} ownStyles={ownStyles} />
        </Notice>
      ) : null}
      {n.stale ? <Notice id="xl-notice-stale" title="公式结果可能不是最新的" /> : null}
    </div>
  );
}

// What could not be read; the styles document's warnings stay in the notices above it.
function Unreadable(props: { message: string }) {
  return (
    <div className="xl-unreadable" role="alert" data-testid="xl-unreadable">
      <p className="form-error">无法读取工作簿</p>
      <p className="muted small">
        <ExplainedText explained={/[\u4e00-\u9fff]/.test(props.message) ? { text: props.message } : { text: "文件内容无法解析", details: props.message }} />
      </p>
    </div>
  );
}

export function SpreadsheetView(props: { payload: SpreadsheetPayload }) {
  const { resourceUrl, styles, bytes: early } = props.payload;
  // Without a resource address the answer, and so the styles, are still on their way.
  const stylesPending = resourceUrl === "";
  const resourceRef = useRef(resourceUrl);
  resourceRef.current = resourceUrl;
  const [load, setLoad] = useState<Load>({ status: "loading" });
  const [attempt, setAttempt] = useState(0);
  const [active, setActive] = useState(0);
  // The sheet read for a workbook and tab: a new tab (or workbook) draws nothing of the one before while its
  // own sheet is read.
  const [read, setRead] = useState<{ workbook: Workbook | null; index: number; sheet: SheetLoad }>({ workbook: null, index: 0, sheet: { status: "loading" } });
  // The cell an internal link moved to, drawn selected and scrolled into view on its sheet.
  const [target, setTarget] = useState<{ sheet: number; row: number; column: number } | null>(null);

  useEffect(() => {
    let live = true;
    setLoad({ status: "loading" });
    // Sheets are read in a worker of this viewer, so that the page stays responsive while a large workbook
    // loads; where no worker can start, in the page itself.
    let worker: ReturnType<typeof sheetWorker> | null = null;
    try {
      worker = typeof Worker === "function" ? sheetWorker() : null;
    } catch {
      worker = null;
    }
    (async () => {
      let bytes: ArrayBuffer;
      try {
        if (early && attempt === 0) bytes = await early;
        else {
          const response = await fetch(resourceRef.current, { cache: "no-store", credentials: "same-origin" });
          if (!response.ok) throw new Error(`无法获取工作簿（HTTP ${response.status}）`);
          bytes = await response.arrayBuffer();
        }
      } catch (error) {
        if (live) setLoad({ status: "fetch-failed", message: error instanceof TypeError ? "无法获取工作簿：网络连接失败" : failureOf(error) });
        return;
      }
      try {
        const workbook = await openWorkbook(bytes, worker?.run);
        if (!live) return;
        setActive(workbook.activeSheet);
        setLoad({ status: "ready", workbook });
      } catch (error) {
        if (live) setLoad({ status: "unreadable", message: failureOf(error) });
      }
    })();
    return () => {
      live = false;
      worker?.close();
    };
    // Bytes fetched already are read once, whatever address the answer brings later.
  }, [early ?? resourceUrl, attempt]);

  const workbook = load.status === "ready" ? load.workbook : null;
  const sheet: SheetLoad = read.workbook === workbook && read.index === active ? read.sheet : { status: "loading" };
  useEffect(() => {
    if (!workbook) return;
    let live = true;
    const setSheet = (loaded: SheetLoad) => setRead({ workbook, index: active, sheet: loaded });
    let whole = false;
    // The sheet as drawn so far: the first screen, then the rows the whole read hands on as it goes.
    let drawn: SheetData | null = null;
    setSheet({ status: "loading" });
    // The first screen from the sheet's start, then the whole sheet in its place; a start that cannot be
    // read draws nothing and leaves the word to the whole read.
    workbook
      .readSheetStart(active, FIRST_SCREEN_ROWS)
      .then(
        (data) => {
          if (!live || whole || drawn) return;
          drawn = data;
          setSheet({ status: "ready", sheet: data, complete: !data.rowsCut });
        },
        () => undefined,
      )
      // The whole read starts once the first screen is drawn, so that the two do not share the start.
      .then(() => new Promise((resolve) => requestAnimationFrame(() => resolve(null))))
      .then(() =>
        workbook.readSheet(active, (rows) => {
          // Rows the screen already holds are drawn; the rest are laid on as they come.
          if (!live || whole || (drawn && rows.from + rows.values.length <= drawn.rowCount)) return;
          drawn = withRows(drawn, rows, workbook.sheets[active]?.name ?? "");
          setSheet({ status: "ready", sheet: drawn, complete: false });
        }),
      )
      .then(
      (data) => {
        whole = true;
        if (live) setSheet({ status: "ready", sheet: data, complete: true });
      },
      (error) => {
        whole = true;
        if (live) setSheet({ status: "unreadable", message: failureOf(error) });
      },
    );
    return () => {
      live = false;
    };
  }, [workbook, active]);

  // What cannot be read waits for the server's answer, which may name the reason (an encrypted workbook,
  // a file that is no workbook), before the viewer says so itself.
  if (load.status === "loading" || (stylesPending && load.status !== "ready")) return <p className="muted">正在读取工作簿…</p>;
  if (load.status === "fetch-failed")
    return (
      <div className="xl-unreadable" role="alert" data-testid="xl-fetch-failed">
        <p className="form-error">{load.message}</p>
        <button type="button" className="btn" onClick={() => setAttempt((n) => n + 1)}>
          重试
        </button>
      </div>
    );
  if (load.status === "unreadable")
    return (
      <div className="xl-view" data-testid="preview-spreadsheet">
        <Notices styles={styles} />
        <Unreadable message={load.message} />
      </div>
    );

  const info = load.workbook.sheets;
  const serverStyles = styles?.sheets.find((s) => s.name === info[active]?.name);
  const sheetStyles = withOwnStyles(serverStyles, sheet.status === "ready" ? sheet.sheet : null, load.workbook.cellStyles);
  return (
    <div
      className="xl-view"
      data-testid="preview-spreadsheet"
      data-complete={sheet.status === "ready" && sheet.complete ? "true" : undefined}
      data-styles={stylesPending ? "pending" : "ready"}
    >
      {stylesPending ? null : <Notices styles={styles} ownStyles={load.workbook.cellStyles !== undefined} />}
      {load.workbook.formatsLeftOut ? (
        <Notice id="xl-notice-formats" title="无法读取工作簿的数字格式，数值按常规格式显示">
          <p className="muted small">
            <ExplainedText explained={{ text: "样式部件无法读取", details: load.workbook.formatsLeftOut }} />
          </p>
        </Notice>
      ) : null}
      {load.workbook.formatsCut ? (
        <p className="xl-note muted small" data-testid="xl-formats-cut">
          此工作簿的单元格格式超过 {RECORD_LIMIT.toLocaleString("en-US")} 种，其后的格式未读取，用到它们的单元格按常规格式显示
        </p>
      ) : null}
      {load.workbook.duplicateParts ? (
        <p className="xl-note muted small" data-testid="xl-duplicate-parts">
          此文件中有重名的部件（{load.workbook.duplicateParts.slice(0, 3).join("、")}
          {load.workbook.duplicateParts.length > 3 ? ` 等 ${load.workbook.duplicateParts.length} 个` : ""}），按每个名称的第一份读取，其余副本未读取
        </p>
      ) : null}
      {load.workbook.charts ? (
        <p className="xl-note muted small" data-testid="xl-charts">
          此工作簿中的 {load.workbook.charts} 个图表未显示
        </p>
      ) : null}
      {load.workbook.numberFormatsCut ? (
        <p className="xl-note muted small" data-testid="xl-number-formats-cut">
          此工作簿的数字格式超过 {RECORD_LIMIT.toLocaleString("en-US")} 种，其后的数字格式未读取，用到它们的单元格按常规格式显示
        </p>
      ) : null}
      {sheet.status === "ready" && sheet.complete && sheet.sheet.columnsCut ? (
        <p className="xl-note muted small" data-testid="xl-columns-cut">
          此工作表超过 {MAX_COLUMNS} 列，仅显示前 {MAX_COLUMNS} 列
        </p>
      ) : null}
      {sheet.status === "ready" && sheet.complete && sheet.sheet.rowsCutBySize ? (
        <p className="xl-note muted small" data-testid="xl-rows-cut">
          此工作表的数据超过 32 MiB，仅显示前 {sheet.sheet.rowCount} 行
        </p>
      ) : sheet.status === "ready" && ((sheet.complete && sheet.sheet.rowsCut) || sheet.sheet.rowsBeyondBound) ? (
        <p className="xl-note muted small" data-testid="xl-rows-cut">
          此工作表超过 {MAX_ROWS} 行，仅显示前 {MAX_ROWS} 行
        </p>
      ) : null}
      {sheet.status === "ready" && sheet.complete && sheet.sheet.tables ? (
        <p className="xl-note muted small" data-testid="xl-tables">
          此工作表中的表格按单元格自身的格式显示，表格样式（套用表格格式的底纹、边框和字体）未显示
        </p>
      ) : null}
      {sheet.status === "loading" ? <div className="xl-grid xl-grid-loading muted">正在读取工作表…</div> : null}
      {sheet.status === "unreadable" ? <Unreadable message={sheet.message} /> : null}
      {sheet.status === "ready" ? (
        <Grid
          key={active}
          sheet={sheet.sheet}
          styles={sheetStyles}
          target={target && target.sheet === active ? target : null}
          onLink={(location) => {
            const to = linkTarget(location, info[active]?.name ?? "");
            const index = to ? info.findIndex((s) => s.name === to.sheet) : -1;
            if (!to || index < 0) return;
            setTarget({ sheet: index, row: to.row, column: to.column });
            setActive(index);
          }}
        />
      ) : null}
      <div className="xl-tabs" role="tablist" data-testid="xl-tabs">
        {info.map((s, i) => (
          <button
            key={i}
            type="button"
            role="tab"
            aria-selected={i === active}
            className={`xl-tab${s.hidden ? " xl-tab-hidden" : ""}`}
            data-hidden={s.hidden ? "true" : undefined}
            title={s.hidden ? `${s.name}（隐藏）` : s.name}
            onClick={() => {
              setTarget(null);
              setActive(i);
            }}
          >
            {s.name}
          </button>
        ))}
      </div>
    </div>
  );
}

// Sizes in px of the rows and columns the grid draws, extended to every cell the styles name (a styled or
// conditionally formatted cell beyond the last value is drawn too), with their running offsets.
interface Geometry {
  rows: number;
  columns: number;
  rowHeight: Float64Array;
  columnWidth: Float64Array;
  rowTop: Float64Array;
  columnLeft: Float64Array;
  frozenRows: number;
  frozenColumns: number;
}

function extent(styles: SheetStyles | undefined): [number, number] {
  let rows = 0;
  let columns = 0;
  if (!styles) return [0, 0];
  for (const map of [styles.cells, styles.conditionalStyles, styles.dataBars, styles.conditionalIcons, styles.richText, styles.comments]) {
    for (const key of Object.keys(map ?? {})) {
      const ref = parseCellRef(key);
      if (!ref) continue;
      rows = Math.max(rows, ref[0] + 1);
      columns = Math.max(columns, ref[1] + 1);
    }
  }
  // Pictures are placed on the grid's own rows and columns.
  for (const image of styles.images ?? []) {
    rows = Math.max(rows, image.fromRow + 1, (image.toRow ?? 0) + 1);
    columns = Math.max(columns, image.fromColumn + 1, (image.toColumn ?? 0) + 1);
  }
  return [Math.min(rows, MAX_ROWS), Math.min(columns, MAX_COLUMNS)];
}

function offsets(sizes: Float64Array): Float64Array {
  const out = new Float64Array(sizes.length + 1);
  for (let i = 0; i < sizes.length; i++) out[i + 1] = out[i] + sizes[i];
  return out;
}

function grow(sizes: Float64Array, n: number, fill: number): Float64Array {
  if (n <= sizes.length) return sizes;
  const out = new Float64Array(n).fill(fill);
  out.set(sizes);
  return out;
}

// A row whose height the sheet leaves open grows to the largest font of its cells, as spreadsheet programs
// size it; a row with a height of its own keeps it.
function growForFonts(rowHeight: Float64Array, sheet: SheetData, styles: SheetStyles | undefined): Float64Array {
  if (!styles) return rowHeight;
  let out = rowHeight;
  const raise = (row: number, style: CellStyle | undefined) => {
    if (row < 0 || row >= out.length || sheet.setHeights.has(row) || typeof style?.fontSize !== "number") return;
    const need = rowHeightForFont(style.fontSize);
    if (need <= out[row]) return;
    if (out === rowHeight) out = rowHeight.slice();
    out[row] = need;
  };
  for (const [key, style] of Object.entries(styles.cells ?? {})) {
    if (typeof style.fontSize !== "number") continue;
    const ref = parseCellRef(key);
    // An empty cell in a large font takes no room.
    if (ref && sheet.values[ref[0]]?.[ref[1]]) raise(ref[0], style);
  }
  for (const [key, runs] of Object.entries(styles.richText ?? {})) {
    const ref = parseCellRef(key);
    if (ref) for (const run of runs) raise(ref[0], run.style);
  }
  for (const [row, style] of Object.entries(styles.rows ?? {})) if (sheet.values[Number(row) - 1]) raise(Number(row) - 1, style);
  return out;
}

// Spreadsheet programs spill a text over at most this many empty cells.
const MOST_SPILLED_COLUMNS = 64;

// A text's width in px at the grid's own size, over-estimated from its characters (wide ones for CJK).
const roughWidth = (text: string) => {
  let w = 0;
  for (const ch of text) w += ch.codePointAt(0)! >= 0x2e80 ? 15 : 8;
  return w;
};

// The empty columns past the last one with a value that a text in its row spills into: drawn too, so that
// a long title runs over the empty cells to its right as spreadsheet programs draw it, not cut at the
// last used column.
export function withRoomToSpill(g: Geometry, sheet: SheetData): Geometry {
  const end = g.columnLeft[g.columns];
  let need = end;
  for (let r = 0; r < sheet.values.length; r++) {
    const row = sheet.values[r];
    if (!row || row.length === 0) continue;
    const c = row.length - 1;
    const text = row[c];
    if (!text || (sheet.aligns[r]?.[c] ?? Align.Left) !== Align.Left || c >= g.columns) continue;
    need = Math.max(need, g.columnLeft[c] + Math.min(roughWidth(text), (MOST_SPILLED_COLUMNS + 1) * sheet.defaultColumnWidth));
  }
  if (need <= end || sheet.defaultColumnWidth <= 0) return g;
  const columns = Math.min(MAX_COLUMNS, g.columns + Math.ceil((need - end) / sheet.defaultColumnWidth));
  if (columns <= g.columns) return g;
  const columnWidth = grow(g.columnWidth, columns, sheet.defaultColumnWidth);
  return { ...g, columns, columnWidth, columnLeft: offsets(columnWidth) };
}

export function sheetGeometry(sheet: SheetData, styles: SheetStyles | undefined): Geometry {
  const [styledRows, styledColumns] = extent(styles);
  const frozenRows = Math.min(styles?.frozenRows ?? 0, MAX_ROWS);
  const frozenColumns = Math.min(styles?.frozenColumns ?? 0, MAX_COLUMNS);
  const rows = Math.max(sheet.rowCount, styledRows, frozenRows);
  const columns = Math.max(sheet.columnCount, styledColumns, frozenColumns);
  const rowHeight = growForFonts(grow(sheet.rowHeights, rows, sheet.defaultRowHeight), sheet, styles);
  const columnWidth = grow(sheet.columnWidths, columns, sheet.defaultColumnWidth);
  return { rows, columns, rowHeight, columnWidth, rowTop: offsets(rowHeight), columnLeft: offsets(columnWidth), frozenRows, frozenColumns };
}

const ALIGN_NAME = ["left", "right", "center"] as const;

// A link's text: an outside address opens in a new tab (web and mail addresses only: any other scheme is
// drawn as plain text), a place in the workbook moves there.
function linkElement(link: { url?: string; location?: string }, content: ReactNode, ownColor: boolean, onLink: (location: string) => void): ReactNode {
  const className = `xl-link${ownColor ? " xl-link-own-color" : ""}`;
  if (link.url) {
    const href = safeLinkUrl(link.url);
    if (!href) return content;
    return (
      <a className={className} href={href} target="_blank" rel="noopener noreferrer" data-testid="xl-link">
        {content}
      </a>
    );
  }
  const location = link.location ?? "";
  return (
    <a
      className={className}
      href={`#${encodeURIComponent(location)}`}
      data-testid="xl-link"
      onClick={(e) => {
        e.preventDefault();
        onLink(location);
      }}
    >
      {content}
    </a>
  );
}

interface Hover {
  comment: PreviewComment;
  x: number;
  y: number;
}

// Text widths in px for a CSS font, measured by the page's own text engine.
function canvasMeasure(): Measure {
  const context = document.createElement("canvas").getContext("2d");
  const widths = new Map<string, number>();
  return (text, font) => {
    if (!context) return text.length * 7;
    const key = `${font}\u0000${text}`;
    let w = widths.get(key);
    if (w === undefined) {
      context.font = font;
      w = context.measureText(text).width;
      if (widths.size > 20000) widths.clear();
      widths.set(key, w);
    }
    return w;
  };
}

function Grid(props: {
  sheet: SheetData;
  styles: SheetStyles | undefined;
  target: { row: number; column: number } | null;
  onLink: (location: string) => void;
}) {
  const { sheet, styles, target, onLink } = props;
  const scroller = useRef<HTMLDivElement>(null);
  const g = useMemo(() => withRoomToSpill(sheetGeometry(sheet, styles), sheet), [sheet, styles]);
  const measure = useMemo(canvasMeasure, []);
  const [hover, setHover] = useState<Hover | null>(null);
  const getScrollElement = useCallback(() => scroller.current, []);
  const rowV = useVirtualizer({
    count: g.rows,
    getScrollElement,
    estimateSize: (i) => g.rowHeight[i],
    paddingStart: HEADER_HEIGHT,
    overscan: 6,
    initialRect: { width: 900, height: 600 },
  });
  const columnV = useVirtualizer({
    horizontal: true,
    count: g.columns,
    getScrollElement,
    estimateSize: (i) => g.columnWidth[i],
    paddingStart: ROW_HEADER_WIDTH,
    overscan: 3,
    initialRect: { width: 900, height: 600 },
  });
  useEffect(() => {
    const el = scroller.current;
    if (!target || !el) return;
    el.scrollTo({ top: Math.max(0, g.rowTop[Math.min(target.row, g.rows)] - g.rowTop[g.frozenRows]), left: Math.max(0, g.columnLeft[Math.min(target.column, g.columns)] - g.columnLeft[g.frozenColumns]) });
  }, [target, g]);
  const width = ROW_HEADER_WIDTH + g.columnLeft[g.columns];
  const height = HEADER_HEIGHT + g.rowTop[g.rows];
  const frozenHeight = HEADER_HEIGHT + g.rowTop[g.frozenRows];
  const frozenWidth = ROW_HEADER_WIDTH + g.columnLeft[g.frozenColumns];

  const rowItems = rowV.getVirtualItems().map((v) => v.index);
  const columnItems = columnV.getVirtualItems().map((v) => v.index);
  const frozenRowList = Array.from({ length: g.frozenRows }, (_, i) => i);
  const frozenColumnList = Array.from({ length: g.frozenColumns }, (_, i) => i);
  const bodyRows = rowItems.filter((r) => r >= g.frozenRows);
  const bodyColumns = columnItems.filter((c) => c >= g.frozenColumns);

  const top = (r: number) => HEADER_HEIGHT + g.rowTop[r];
  const left = (c: number) => ROW_HEADER_WIDTH + g.columnLeft[c];

  const showComment = (comment: PreviewComment, e: React.MouseEvent) => {
    const box = scroller.current?.getBoundingClientRect();
    setHover({ comment, x: e.clientX - (box?.left ?? 0) + 12, y: e.clientY - (box?.top ?? 0) + 12 });
  };

  const cell = (r: number, c: number, merge: Merge | null): ReactNode => {
    const key = cellKey(r, c);
    const w = merge ? g.columnLeft[merge.lastColumn + 1] - g.columnLeft[c] : g.columnWidth[c];
    const h = merge ? g.rowTop[merge.lastRow + 1] - g.rowTop[r] : g.rowHeight[r];
    if (w <= 0 || h <= 0) return null;
    const value = sheet.values[r]?.[c];
    const style = resolveCellStyle(styles, r, c, key);
    const kind = sheet.aligns[r]?.[c] ?? Align.Left;
    const css: CSSProperties = { ...cellCss(style, ALIGN_NAME[kind]), top: top(r), left: left(c), width: w, height: h };
    const valueColor = sheet.valueColors.get(key);
    if (valueColor) css.color = valueColor;
    const runsHere = at(styles?.richText, key);
    // Text that does not fit spills into the empty cells beside it (rich text as plain text does); a number
    // that does not fit shows ###.
    const layout =
      value && !merge
        ? cellLayout({
            text: value,
            runs: runsHere,
            digit: sheet.digit,
            number: kind === Align.Right,
            general: isGeneralNumber(sheet, r, c),
            style,
            width: w,
            neighbours: (step) => {
              const n = c + step;
              if (n < 0 || n >= g.columns || sheet.values[r]?.[n] || mergeAt(sheet.merges, r, n)) return null;
              return g.columnWidth[n];
            },
            continued: (step) => {
              const n = c + step;
              if (n >= g.columns || sheet.values[r]?.[n] || mergeAt(sheet.merges, r, n)) return null;
              return resolveCellStyle(styles, r, n, cellKey(r, n)).horizontal === "centerContinuous" ? g.columnWidth[n] : null;
            },
            measure,
          })
        : null;
    if (layout?.spill) {
      css.overflow = "visible";
      css.zIndex = 1;
    }
    const runs = runsHere;
    const icon = at(styles?.conditionalIcons, key);
    const bar = at(styles?.dataBars, key);
    const comment = at(styles?.comments, key);
    const rotation = rotationCss(style.textRotation);
    let content: ReactNode = runs
      ? runs.map((run, i) => (
          <span key={i} style={fontCss(run.style ?? {})}>
            {run.text}
          </span>
        ))
      : (layout?.text ?? value);
    const link = sheet.links.get(key);
    if (link && content !== null && content !== undefined) content = linkElement(link, content, !!style.color, onLink);
    if (icon && !icon.showValue) content = null;
    if (content !== null && content !== undefined && rotation) content = <span style={rotation}>{content}</span>;
    return (
      <div
        key={key}
        className={`xl-cell${merge ? " xl-merged" : ""}${target && target.row === r && target.column === c ? " xl-selected" : ""}`}
        style={css}
        data-cell={key}
        data-spill={layout?.spill ? "true" : undefined}
        data-shrink={layout?.shrink ? "true" : undefined}
        data-overflow={layout?.hashes ? "true" : undefined}
      >
        {bar ? (
          <div
            className="xl-databar"
            data-testid="xl-databar"
            style={{ left: `${bar.startPercent ?? 0}%`, width: `${bar.widthPercent ?? 0}%`, backgroundColor: bar.color }}
          />
        ) : null}
        {icon ? <ConditionalIconSvg icon={icon} /> : null}
        {content !== null && content !== undefined ? (
          <span className={`xl-text${layout?.spill ? " xl-spill" : ""}`} style={
              layout?.spill
                ? { marginLeft: -layout.spill.left, marginRight: -layout.spill.right, width: layout.spill.width, flex: "none", overflow: "hidden" }
                : layout?.shrink
                  ? { fontSize: `${(typeof style.fontSize === "number" && style.fontSize > 0 ? style.fontSize : 11) * layout.shrink}pt` }
                  : layout?.squeeze
                  ? { flex: "none", transform: `scaleX(${layout.squeeze})`, transformOrigin: css.justifyContent === "flex-end" ? "right" : css.justifyContent === "center" ? "center" : "left" }
                  : undefined
            }>
            {content}
          </span>
        ) : null}
        {comment ? <span className="xl-comment-mark" data-testid="xl-comment" onMouseEnter={(e) => showComment(comment, e)} onMouseLeave={() => setHover(null)} /> : null}
      </div>
    );
  };

  // The cells of one pane: merged ranges drawn once, from their first cell, even when that cell lies
  // outside the window; cells they cover are not drawn.
  const pane = (rows: number[], columns: number[]): ReactNode[] => {
    const out: ReactNode[] = [];
    if (rows.length === 0 || columns.length === 0) return out;
    const r0 = rows[0];
    const r1 = rows[rows.length - 1];
    const c0 = columns[0];
    const c1 = columns[columns.length - 1];
    const merges = mergesOver(sheet.merges, r0, r1, c0, c1);
    const drawn = new Set<Merge>();
    for (const r of rows) {
      for (const c of columns) {
        const m = merges.length > 0 ? merges.find((x) => r >= x.row && r <= x.lastRow && c >= x.column && c <= x.lastColumn) : undefined;
        if (m) {
          if (drawn.has(m)) continue;
          drawn.add(m);
          out.push(cell(m.row, m.column, m));
        } else out.push(cell(r, c, null));
      }
    }
    return out;
  };

  const columnHeaders = (columns: number[]) =>
    columns.map((c) =>
      g.columnWidth[c] > 0 ? (
        <div key={`h${c}`} className="xl-head xl-col-head" style={{ left: left(c), width: g.columnWidth[c], height: HEADER_HEIGHT }}>
          {cellKey(0, c).replace(/\d+$/, "")}
        </div>
      ) : null,
    );
  const rowHeaders = (rows: number[]) =>
    rows.map((r) =>
      g.rowHeight[r] > 0 ? (
        <div key={`h${r}`} className="xl-head xl-row-head" style={{ top: top(r), height: g.rowHeight[r], width: ROW_HEADER_WIDTH }}>
          {r + 1}
        </div>
      ) : null,
    );

  const images = (styles?.images ?? []).filter((img) => img.dataUrl.startsWith("data:image/"));

  return (
    <div className="xl-grid" ref={scroller} data-testid="xl-grid" data-frozen-rows={g.frozenRows} data-frozen-columns={g.frozenColumns}>
      <div className="xl-sizer" style={{ width, height }}>
        {/* Column headers and frozen rows stay at the top; their corner also stays at the left. */}
        <div className="xl-pane-top" style={{ width, height: frozenHeight, marginBottom: -frozenHeight }}>
          {columnHeaders(bodyColumns)}
          {pane(frozenRowList, bodyColumns)}
          <div className="xl-pane-corner" style={{ width: frozenWidth, height: frozenHeight }}>
            <div className="xl-head xl-corner" style={{ width: ROW_HEADER_WIDTH, height: HEADER_HEIGHT }} />
            {columnHeaders(frozenColumnList)}
            {rowHeaders(frozenRowList)}
            {pane(frozenRowList, frozenColumnList)}
          </div>
        </div>
        <div className="xl-pane-left" style={{ width: frozenWidth, height, marginBottom: -height }}>
          {rowHeaders(bodyRows)}
          {pane(bodyRows, frozenColumnList)}
        </div>
        {pane(bodyRows, bodyColumns)}
        {images.map((img) => {
          const x = left(Math.min(img.fromColumn, g.columns)) + (img.fromColumnOffset ?? 0);
          const y = top(Math.min(img.fromRow, g.rows)) + (img.fromRowOffset ?? 0);
          const toX = img.toColumn !== undefined ? left(Math.min(img.toColumn, g.columns)) + (img.toColumnOffset ?? 0) : null;
          const toY = img.toRow !== undefined ? top(Math.min(img.toRow, g.rows)) + (img.toRowOffset ?? 0) : null;
          const w = img.width ?? (toX !== null ? toX - x : null);
          const h = img.height ?? (toY !== null ? toY - y : null);
          return (
            <img
              key={img.id}
              className="xl-image"
              data-testid="xl-image"
              src={img.dataUrl}
              alt={img.altText ?? ""}
              style={{ left: x, top: y, width: w !== null && w > 0 ? w : undefined, height: h !== null && h > 0 ? h : undefined }}
            />
          );
        })}
      </div>
      {hover ? (
        <div className="xl-comment-card" role="tooltip" data-testid="xl-comment-card" style={{ left: hover.x + (scroller.current?.scrollLeft ?? 0), top: hover.y + (scroller.current?.scrollTop ?? 0) }}>
          {hover.comment.author ? `${hover.comment.author}：` : ""}
          {hover.comment.text}
        </div>
      ) : null}
    </div>
  );
}
