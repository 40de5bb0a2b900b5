// Whether an image or a PDF the preview shows is whole: a file cut short (a download that stopped, a copy
// that did not finish) is drawn as far as it goes by the browser, or not at all, without a word; the viewer
// says so instead. Checked by the end each format must have.
import { useEffect, useState } from "react";

// The last bytes of a base64 data URL's content.
function dataUrlTail(dataUrl: string, count: number): Uint8Array | null {
  const comma = dataUrl.indexOf(",");
  if (comma < 0 || !/;base64$/i.test(dataUrl.slice(0, comma))) return null;
  const body = dataUrl.slice(comma + 1).replace(/\s+/g, "");
  // Whole groups of four characters from the end, enough for `count` bytes.
  const take = Math.min(body.length - (body.length % 4), Math.ceil((count + 3) / 3) * 4);
  try {
    const text = atob(body.slice(body.length - take));
    return Uint8Array.from(text, (c) => c.charCodeAt(0));
  } catch {
    return new Uint8Array(0);
  }
}

const endsWith = (bytes: Uint8Array, tail: number[]) => bytes.length >= tail.length && tail.every((b, i) => bytes[bytes.length - tail.length + i] === b);

// PNG's last chunk (IEND and its CRC), JPEG's end of image, GIF's trailer; other kinds are not checked.
const ENDS: Record<string, number[][]> = {
  "image/png": [[0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82]],
  "image/jpeg": [[0xff, 0xd9]],
  "image/gif": [[0x3b]],
};

export function imageIsDamaged(dataUrl: string): boolean {
  const type = /^data:([^;,]+)/i.exec(dataUrl)?.[1]?.toLowerCase() ?? "";
  const ends = ENDS[type];
  if (!ends) return false;
  const tail = dataUrlTail(dataUrl, 64);
  if (tail === null) return false;
  // Some writers leave a few bytes of padding after the end.
  const trimmed = type === "image/jpeg" ? trimZeros(tail) : tail;
  return !ends.some((end) => endsWith(trimmed, end));
}

function trimZeros(bytes: Uint8Array): Uint8Array {
  let n = bytes.length;
  while (n > 0 && (bytes[n - 1] === 0 || bytes[n - 1] === 0x0a || bytes[n - 1] === 0x0d)) n--;
  return bytes.subarray(0, n);
}

// The first bytes of a base64 data URL's content.
function dataUrlHead(dataUrl: string, count: number): Uint8Array | null {
  const comma = dataUrl.indexOf(",");
  if (comma < 0 || !/;base64$/i.test(dataUrl.slice(0, comma))) return null;
  const body = dataUrl.slice(comma + 1, comma + 1 + Math.ceil(count / 3) * 4 + 64).replace(/\s+/g, "");
  try {
    const text = atob(body.slice(0, body.length - (body.length % 4)));
    return Uint8Array.from(text, (c) => c.charCodeAt(0));
  } catch {
    return null;
  }
}

// An image's width and height in pixels as its header gives them (PNG, GIF, JPEG), or null.
export function imageSize(dataUrl: string): { width: number; height: number } | null {
  const b = dataUrlHead(dataUrl, 64 * 1024);
  if (!b) return null;
  const be16 = (at: number) => (b[at] << 8) | b[at + 1];
  const be32 = (at: number) => ((b[at] << 24) >>> 0) + (b[at + 1] << 16) + (b[at + 2] << 8) + b[at + 3];
  if (b.length >= 24 && b[0] === 0x89 && b[1] === 0x50 && b[2] === 0x4e && b[3] === 0x47) return { width: be32(16), height: be32(20) };
  if (b.length >= 10 && b[0] === 0x47 && b[1] === 0x49 && b[2] === 0x46) return { width: b[6] | (b[7] << 8), height: b[8] | (b[9] << 8) };
  if (b.length >= 4 && b[0] === 0xff && b[1] === 0xd8) {
    // The markers up to the first start of frame (SOF0-SOF15 but DHT, JPG and DAC).
    for (let at = 2; at + 9 < b.length; ) {
      if (b[at] !== 0xff) return null;
      const marker = b[at + 1];
      if (marker === 0xff) {
        at++;
        continue;
      }
      if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) return { width: be16(at + 7), height: be16(at + 5) };
      at += 2 + be16(at + 2);
    }
  }
  return null;
}

// More pixels than a browser draws an image of (16,384 on each side): such an image is not handed to it.
export const MOST_IMAGE_PIXELS = 16384 * 16384;

export const imageTooLarge = (size: { width: number; height: number } | null) => size !== null && size.width * size.height > MOST_IMAGE_PIXELS;

export function TooLargeNotice(props: { size: { width: number; height: number } }) {
  return (
    <p className="form-error" role="alert" data-testid="preview-too-large">
      图片尺寸过大（{props.size.width.toLocaleString("en-US")} × {props.size.height.toLocaleString("en-US")} 像素），无法在预览中显示，请下载后查看
    </p>
  );
}

// A PDF starts with %PDF- and ends, after its last cross-reference, with %%EOF (followed by at most a
// little white space or padding, which the last KiB allows for).
export function pdfIsDamaged(head: Uint8Array, tail: Uint8Array): boolean {
  const text = (b: Uint8Array) => String.fromCharCode(...b);
  return !text(head.subarray(0, 5)).startsWith("%PDF-") || !text(tail).includes("%%EOF");
}

// The PDF at `url` read as a stream, keeping its first bytes and its last KiB only.
async function pdfEnds(url: string, signal: AbortSignal): Promise<{ head: Uint8Array; tail: Uint8Array } | null> {
  const response = await fetch(url, { credentials: "same-origin", signal });
  if (!response.ok || !response.body) return null;
  const reader = response.body.getReader();
  let head: Uint8Array = new Uint8Array(0);
  let tail: Uint8Array = new Uint8Array(0);
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    if (head.length < 8) head = concat(head, value.subarray(0, 8 - head.length));
    tail = concat(tail, value);
    if (tail.length > 1024) tail = tail.slice(tail.length - 1024);
  }
  return { head, tail };
}

function concat(a: Uint8Array, b: Uint8Array): Uint8Array {
  const out = new Uint8Array(a.length + b.length);
  out.set(a);
  out.set(b, a.length);
  return out;
}

// Whether the PDF at `url` is cut short or is no PDF; null while it is checked (or cannot be fetched,
// which the frame itself shows).
export function usePdfDamaged(url: string): boolean | null {
  const [damaged, setDamaged] = useState<boolean | null>(null);
  useEffect(() => {
    const abort = new AbortController();
    setDamaged(null);
    pdfEnds(url, abort.signal).then(
      (ends) => {
        if (ends && !abort.signal.aborted) setDamaged(pdfIsDamaged(ends.head, ends.tail));
      },
      () => undefined,
    );
    return () => abort.abort();
  }, [url]);
  return damaged;
}

export function DamageNotice(props: { kind: "image" | "pdf" }) {
  return (
    <p className="form-error" role="alert" data-testid="preview-damaged">
      {props.kind === "image" ? "图片文件不完整或已损坏，可能无法完整显示" : "PDF 文件不完整或已损坏，可能无法完整显示"}
    </p>
  );
}
