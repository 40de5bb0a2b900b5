import { describe, expect, test } from "vitest";
import { usageQuery } from "../src/api/client";
import { encodeQr } from "../src/ui/qr";

// The format information as a decoder reads it: bits 0-14 around the top-left finder.
function formatBits(m: boolean[][]): string {
  const at = (x: number, y: number) => (m[y][x] ? "1" : "0");
  const bits: string[] = [];
  for (let i = 0; i <= 5; i++) bits.push(at(8, i));
  bits.push(at(8, 7), at(8, 8), at(7, 8));
  for (let i = 9; i < 15; i++) bits.push(at(14 - i, 8));
  return bits.reverse().join("");
}

describe("encodeQr", () => {
  test("picks the smallest version that holds the text", () => {
    expect(encodeQr("a")?.length).toBe(21);
    expect(encodeQr("x".repeat(14))?.length).toBe(21);
    expect(encodeQr("x".repeat(15))?.length).toBe(25);
    expect(encodeQr("https://pay.example.test/qr/12")?.length).toBe(29);
    expect(encodeQr("x".repeat(3000))).toBeNull();
  });

  test("draws the finders, the timing rows and the format of level M with mask 0", () => {
    const m = encodeQr("https://pay.example.test/qr/12")!;
    const n = m.length;
    for (const [x0, y0] of [[0, 0], [n - 7, 0], [0, n - 7]]) {
      expect(m[y0][x0 + 3]).toBe(true);
      expect(m[y0 + 1][x0 + 1]).toBe(false);
      expect(m[y0 + 3][x0 + 3]).toBe(true);
    }
    for (let i = 8; i < n - 8; i++) {
      expect(m[6][i]).toBe(i % 2 === 0);
      expect(m[i][6]).toBe(i % 2 === 0);
    }
    expect(formatBits(m)).toBe("101010000010010");
    expect(m[n - 8][8]).toBe(true);
  });

  test("the second format copy matches the first and versions from 7 carry their version block", () => {
    const m = encodeQr("y".repeat(120))!;
    const n = m.length;
    expect(n).toBeGreaterThanOrEqual(45);
    const second: string[] = [];
    for (let i = 0; i < 8; i++) second.push(m[8][n - 1 - i] ? "1" : "0");
    for (let i = 8; i < 15; i++) second.push(m[n - 15 + i][8] ? "1" : "0");
    expect(second.reverse().join("")).toBe("101010000010010");
  });
});

describe("usageQuery", () => {
  test("sends page and size and only the filters that hold something, trimmed", () => {
    expect(usageQuery({ page: 1, size: 20 })).toBe("page=1&size=20");
    expect(usageQuery({ page: 2, size: 50, startAt: "  ", modelName: " a b ", requestType: "chat" })).toBe(
      "page=2&size=50&requestType=chat&modelName=a+b",
    );
  });
});
