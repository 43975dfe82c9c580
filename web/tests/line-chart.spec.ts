import { describe, expect, it } from 'vitest'
import { niceTicks, smoothPath } from '@/utils/lineChart'

describe('line chart geometry', () => {
  it.each([
    [0, [0, 1]],
    [7, [0, 2, 4, 6, 8]],
    [100, [0, 25, 50, 75, 100]],
    [1234567, [0, 500000, 1000000, 1500000]],
    [0.3, [0, 0.1, 0.2, 0.3]],
  ])('ticks for a top value of %s', (max, ticks) => {
    expect(niceTicks(max)).toEqual(ticks)
  })

  it('keeps each segment between its two ends', () => {
    const d = smoothPath([{ x: 0, y: 100 }, { x: 10, y: 100 }, { x: 20, y: 0 }])
    expect(d).toBe('M0,100 C5,100 5,100 10,100 C15,100 15,0 20,0')
    expect(smoothPath([])).toBe('')
  })
})
