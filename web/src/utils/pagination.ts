export function pageCount(total: number, pageSize: number): number {
  if (!(pageSize > 0)) return 1
  return Math.max(1, Math.ceil(total / pageSize))
}

/** The page buttons shown around the current page: at most five. */
export function pageWindow(total: number, page: number, pageSize: number, size = 5): number[] {
  const pages = pageCount(total, pageSize)
  const first = Math.max(1, Math.min(page - 2, pages - (size - 1)))
  const last = Math.min(pages, first + size - 1)
  const out: number[] = []
  for (let p = first; p <= last; p++) out.push(p)
  return out
}
