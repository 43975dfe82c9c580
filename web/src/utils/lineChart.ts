// Geometry of the dashboard's line chart, drawn as plain SVG so that the page
// needs no chart library.

/** A rounded top of the value axis and its evenly spaced ticks, from 0. */
export function niceTicks(max: number, count = 4): number[] {
  if (!(max > 0)) return [0, 1]
  const raw = max / count
  const mag = 10 ** Math.floor(Math.log10(raw))
  const step = ([1, 2, 2.5, 5, 10].find((m) => m * mag >= raw) ?? 10) * mag
  const n = Math.ceil(max / step - 1e-9)
  return Array.from({ length: n + 1 }, (_, i) => Number((i * step).toPrecision(12)))
}

export interface Point {
  x: number
  y: number
}

/**
 * A smooth line through the points that never overshoots them: each segment is
 * a cubic whose control points sit at its horizontal middle, so the curve stays
 * between its two ends (a zero stays on the axis).
 */
export function smoothPath(points: Point[]): string {
  if (!points.length) return ''
  const f = (v: number) => Number(v.toFixed(2))
  let d = `M${f(points[0].x)},${f(points[0].y)}`
  for (let i = 1; i < points.length; i++) {
    const a = points[i - 1]
    const b = points[i]
    const mx = (a.x + b.x) / 2
    d += ` C${f(mx)},${f(a.y)} ${f(mx)},${f(b.y)} ${f(b.x)},${f(b.y)}`
  }
  return d
}
