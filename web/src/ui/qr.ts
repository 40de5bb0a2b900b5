// QR codes for the payment and pairing screens, encoded by the qrcode package at error-correction level M.
// The mask is fixed to pattern 0 so a given text always draws the same picture (any mask reads the same).
import QRCode from "qrcode";

// The dark modules row by row, or null when the text does not fit in a QR code.
export function encodeQr(text: string): boolean[][] | null {
  let code: QRCode.QRCode;
  try {
    code = QRCode.create(text, { errorCorrectionLevel: "M", maskPattern: 0 });
  } catch {
    return null;
  }
  const { size, data } = code.modules;
  const rows: boolean[][] = [];
  for (let y = 0; y < size; y++) {
    const row: boolean[] = [];
    for (let x = 0; x < size; x++) row.push(data[y * size + x] !== 0);
    rows.push(row);
  }
  return rows;
}
