// Icon-set icons drawn as small inline SVGs: the family comes from the set's name, the colour and shape from
// the icon's level among the set's count (level 0 is the lowest).
import type { ConditionalIcon } from "./styles";

const RED = "#D9381E";
const YELLOW = "#F2B100";
const GREEN = "#2E9D4A";
const GRAY = "#7F7F7F";
const BLUE = "#3C78D8";

// Red to green through yellow, spread over the set's count.
export function levelColor(level: number, count: number): string {
  const n = Math.max(2, count);
  const f = Math.min(1, Math.max(0, level / (n - 1)));
  if (n === 3 || f === 0 || f === 1 || f === 0.5) return f < 0.5 ? RED : f > 0.5 ? GREEN : YELLOW;
  return f < 0.5 ? "#EE7A1A" : "#8DC63F";
}

export type IconFamily = "arrows" | "lights" | "flags" | "rating" | "quarters" | "symbols";

export function iconFamily(iconSet: string): IconFamily {
  const name = iconSet.replace(/^\d/, "");
  if (name.startsWith("Arrows")) return "arrows";
  if (name.startsWith("TrafficLights") || name.startsWith("RedToBlack") || name.startsWith("Signs")) return "lights";
  if (name.startsWith("Flags")) return "flags";
  if (name.startsWith("Rating") || name.startsWith("Boxes")) return "rating";
  if (name.startsWith("Quarters")) return "quarters";
  return "symbols";
}

function shape(family: IconFamily, icon: ConditionalIcon, color: string) {
  const n = Math.max(2, icon.count);
  const f = Math.min(1, Math.max(0, icon.level / (n - 1)));
  switch (family) {
    case "arrows": {
      // From pointing down (lowest) through right to up (highest).
      const angle = 90 - f * 180;
      return (
        <g transform={`rotate(${angle} 8 8)`}>
          <path d="M2 7h8V3.5L15 8l-5 4.5V9H2z" fill={color} />
        </g>
      );
    }
    case "lights":
      return <circle cx="8" cy="8" r="6.5" fill={color} stroke="#333" strokeWidth="0.6" />;
    case "flags":
      return (
        <>
          <rect x="3" y="2" width="1.4" height="12.5" fill="#555" />
          <path d="M4.4 2.5h9l-2.5 3 2.5 3h-9z" fill={color} />
        </>
      );
    case "rating": {
      // Bars lit up to the level.
      const bars = [0, 1, 2, 3];
      const lit = Math.round(f * 4);
      return (
        <>
          {bars.map((b) => (
            <rect key={b} x={1 + b * 3.7} y={12 - b * 3} width="2.8" height={3 + b * 3} fill={b < lit ? BLUE : "#D0D0D0"} />
          ))}
        </>
      );
    }
    case "quarters": {
      const frac = f;
      const a = frac * 2 * Math.PI;
      const x = 8 + 6.5 * Math.sin(a);
      const y = 8 - 6.5 * Math.cos(a);
      const large = frac > 0.5 ? 1 : 0;
      return (
        <>
          <circle cx="8" cy="8" r="6.5" fill="#fff" stroke="#444" strokeWidth="1" />
          {frac >= 1 ? <circle cx="8" cy="8" r="6.5" fill="#444" /> : frac > 0 ? <path d={`M8 8V1.5A6.5 6.5 0 ${large} 1 ${x.toFixed(2)} ${y.toFixed(2)}z`} fill="#444" /> : null}
        </>
      );
    }
    default:
      return <circle cx="8" cy="8" r="6" fill={color} />;
  }
}

export function ConditionalIconSvg(props: { icon: ConditionalIcon }) {
  const { icon } = props;
  const family = iconFamily(icon.iconSet);
  const color = /Gray/.test(icon.iconSet) ? GRAY : levelColor(icon.level, icon.count);
  return (
    <svg
      className="xl-icon"
      width="14"
      height="14"
      viewBox="0 0 16 16"
      aria-hidden="true"
      data-testid="xl-icon"
      data-icon-set={icon.iconSet}
      data-family={family}
      data-level={icon.level}
    >
      {shape(family, icon, color)}
    </svg>
  );
}
