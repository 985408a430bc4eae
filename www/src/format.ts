// Numbers, sizes and times through Intl, in the catalogue's locale.
import { language, locale, t } from "./messages";

const integer = new Intl.NumberFormat(locale, { maximumFractionDigits: 0 });
const decimal = new Intl.NumberFormat(locale, { maximumFractionDigits: 1 });
const exact = new Intl.DateTimeFormat(locale, { dateStyle: "full", timeStyle: "long" });
const relative = new Intl.RelativeTimeFormat(locale, { numeric: "auto" });
const conjunction = new Intl.ListFormat(locale, { style: "long", type: "conjunction" });

// "3 links, 1 other mount and 2 hidden folders"
export function list(parts: string[]): string {
  return conjunction.format(parts);
}

export function count(n: number): string {
  return integer.format(n);
}

// A counted message: "{n} entries" with the plural form chosen by n.
export function tn(key: string, n: number, params: Record<string, string | number> = {}): string {
  return t(key, { ...params, count: n, n: count(n) });
}

const units = ["byte", "kilobyte", "megabyte", "gigabyte", "terabyte", "petabyte"] as const;

export function size(bytes: number): string {
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return new Intl.NumberFormat(locale, {
    style: "unit",
    unit: units[unit],
    unitDisplay: unit === 0 ? "long" : (language.sizeUnits ?? "short"),
    maximumFractionDigits: unit === 0 ? 0 : 1,
  }).format(value);
}

export function exactSize(bytes: number): string {
  return new Intl.NumberFormat(locale, { style: "unit", unit: "byte", unitDisplay: "long" }).format(bytes);
}

export function exactTime(seconds: number): string {
  return exact.format(new Date(seconds * 1000));
}

const steps: [Intl.RelativeTimeFormatUnit, number][] = [
  ["second", 60],
  ["minute", 60],
  ["hour", 24],
  ["day", 30],
  ["month", 12],
  ["year", Infinity],
];

export function relativeTime(seconds: number, now = Date.now() / 1000): string {
  let value = seconds - now;
  for (const [unit, span] of steps) {
    if (Math.abs(value) < span) return relative.format(Math.round(value), unit);
    value /= span;
  }
  return relative.format(Math.round(value), "year");
}

export function rate(perSecond: number): string {
  return decimal.format(perSecond);
}
