// The figures of a benchmark's runs: their median, and a line with the
// median, the range and every run, in milliseconds.
export const median = (xs: number[]): number => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

export const spreadLine = (name: string, xs: number[]): string =>
  `${name}: median ${median(xs).toFixed(1)} ms, min ${Math.min(...xs).toFixed(1)}, max ${Math.max(...xs).toFixed(1)}` +
  ` (${xs.map((x) => x.toFixed(1)).join(", ")})`;
