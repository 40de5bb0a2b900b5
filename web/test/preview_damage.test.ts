// Images and PDFs cut short are told apart from whole ones by the end their format must have.
import { deflateSync } from "node:zlib";
import { describe, expect, it } from "vitest";
import { imageIsDamaged, imageSize, imageTooLarge, pdfIsDamaged } from "../src/preview/damage";

function png(width = 4, height = 4): Buffer {
  const chunk = (type: string, data: Buffer) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, "ascii");
    // The CRC is not checked here; IEND's own is the fixed AE426082.
    const crc = Buffer.from(type === "IEND" ? [0xae, 0x42, 0x60, 0x82] : [0, 0, 0, 0]);
    return Buffer.concat([head, data, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", ihdr), chunk("IDAT", deflateSync(Buffer.alloc(52))), chunk("IEND", Buffer.alloc(0))]);
}

const url = (type: string, bytes: Buffer) => `data:${type};base64,${bytes.toString("base64")}`;
const jpeg = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.alloc(100, 7), Buffer.from([0xff, 0xd9])]);
const gif = Buffer.concat([Buffer.from("GIF89a"), Buffer.alloc(40, 1), Buffer.from([0x3b])]);

describe("damaged images", () => {
  it.each([
    ["a whole PNG", url("image/png", png()), false],
    ["a PNG cut short", url("image/png", png().subarray(0, png().length - 20)), true],
    ["a PNG cut inside its last chunk", url("image/png", png().subarray(0, png().length - 1)), true],
    ["a whole JPEG", url("image/jpeg", jpeg), false],
    ["a JPEG with padding after its end", url("image/jpeg", Buffer.concat([jpeg, Buffer.from([0, 0, 0x0a])])), false],
    ["a JPEG cut short", url("image/jpeg", jpeg.subarray(0, 60)), true],
    ["a whole GIF", url("image/gif", gif), false],
    ["a GIF cut short", url("image/gif", gif.subarray(0, 30)), true],
    ["a kind not checked", url("image/webp", Buffer.from("RIFF....WEBP")), false],
    ["data that is no base64", "data:image/png;base64,@@@@", true],
  ])("%s", (_, dataUrl, damaged) => expect(imageIsDamaged(dataUrl)).toBe(damaged));
});

describe("damaged PDFs", () => {
  const whole = Buffer.from("%PDF-1.7\n1 0 obj<<>>endobj\ntrailer<<>>\nstartxref\n9\n%%EOF\n");
  it.each([
    ["a whole PDF", whole, false],
    ["a PDF cut short", whole.subarray(0, 30), true],
    ["a file that is no PDF", Buffer.from("<html>not a pdf</html>%%EOF"), true],
  ])("%s", (_, bytes, damaged) => expect(pdfIsDamaged(new Uint8Array(bytes.subarray(0, 8)), new Uint8Array(bytes.subarray(Math.max(0, bytes.length - 1024))))).toBe(damaged));
});

// A JPEG whose frame header (SOF0) follows an application segment: 30,000 wide, 20,000 high.
const bigJpeg = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0x00, 0x04, 0, 0, 0xff, 0xc0, 0x00, 0x11, 0x08, 0x4e, 0x20, 0x75, 0x30]), Buffer.alloc(12), Buffer.from([0xff, 0xd9])]);

describe("images larger than a browser draws", () => {
  it.each([
    ["a 30000 × 30000 PNG", url("image/png", png(30000, 30000)), { width: 30000, height: 30000 }, true],
    ["a 4 × 4 PNG", url("image/png", png()), { width: 4, height: 4 }, false],
    ["a 16384 × 16384 PNG, the most a browser draws", url("image/png", png(16384, 16384)), { width: 16384, height: 16384 }, false],
    ["a 30000 × 20000 JPEG", url("image/jpeg", bigJpeg), { width: 30000, height: 20000 }, true],
    ["a GIF", url("image/gif", Buffer.concat([Buffer.from("GIF89a"), Buffer.from([0x10, 0x27, 0x10, 0x27]), Buffer.alloc(30)])), { width: 10000, height: 10000 }, false],
    ["a kind not read", url("image/webp", Buffer.from("RIFF....WEBP")), null, false],
  ])("%s", (_, dataUrl, size, tooLarge) => {
    expect(imageSize(dataUrl)).toEqual(size);
    expect(imageTooLarge(imageSize(dataUrl))).toBe(tooLarge);
  });
});
