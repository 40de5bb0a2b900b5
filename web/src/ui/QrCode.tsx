// A QR code drawn as one SVG path, with a quiet zone of four modules. The text it carries is kept on the
// element (data-qr-text) so the screens that show one can be checked.
import { useMemo } from "react";
import { encodeQr } from "./qr";

export function QrCode(props: { text: string; label: string; size?: number }) {
  const modules = useMemo(() => encodeQr(props.text), [props.text]);
  if (!modules) return <p className="form-error">{props.text}</p>;
  const n = modules.length + 8;
  let path = "";
  modules.forEach((row, y) => row.forEach((dark, x) => (path += dark ? `M${x + 4} ${y + 4}h1v1h-1z` : "")));
  const size = props.size ?? 200;
  return (
    <svg className="qr-code" role="img" aria-label={props.label} data-qr-text={props.text} width={size} height={size} viewBox={`0 0 ${n} ${n}`} shapeRendering="crispEdges">
      <rect width={n} height={n} fill="#fff" />
      <path d={path} fill="#000" />
    </svg>
  );
}
