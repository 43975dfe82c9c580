import { describe, expect, it } from 'vitest'
import { pageCount, pageWindow } from '@/utils/pagination'

describe('pagination window', () => {
  it.each([
    // total, page, size, expected buttons
    [0, 1, 10, [1]],
    [5, 1, 10, [1]],
    [30, 2, 10, [1, 2, 3]],
    [100, 1, 10, [1, 2, 3, 4, 5]],
    [100, 5, 10, [3, 4, 5, 6, 7]],
    [100, 9, 10, [6, 7, 8, 9, 10]],
    [100, 10, 10, [6, 7, 8, 9, 10]],
    [41, 3, 10, [1, 2, 3, 4, 5]],
    [60, 6, 10, [2, 3, 4, 5, 6]],
  ])('total %i page %i size %i', (total, page, size, expected) => {
    expect(pageWindow(total, page, size)).toEqual(expected)
  })

  it.each([
    [0, 10, 1],
    [10, 10, 1],
    [11, 10, 2],
    [101, 50, 3],
  ])('pages of %i by %i = %i', (total, size, pages) => {
    expect(pageCount(total, size)).toBe(pages)
  })
})
