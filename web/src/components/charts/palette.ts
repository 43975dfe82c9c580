import { ref, watch } from 'vue'
import { useThemeStore } from '@/stores/theme'

export interface ChartPalette {
  series: string[]
  text: string
  muted: string
  border: string
  card: string
  primary: string
}

let probe: CanvasRenderingContext2D | null | undefined

/** A CSS colour (oklch included) as rgba() text the chart library understands. */
function toRgba(color: string, fallback: string): string {
  const c = color.trim()
  if (!c) return fallback
  if (/^#|^rgb/i.test(c)) return c
  if (probe === undefined) probe = typeof document !== 'undefined' ? document.createElement('canvas').getContext('2d', { willReadFrequently: true }) : null
  if (!probe) return fallback
  probe.clearRect(0, 0, 1, 1)
  probe.fillStyle = fallback
  probe.fillStyle = c
  probe.fillRect(0, 0, 1, 1)
  const [r, g, b, a] = probe.getImageData(0, 0, 1, 1).data
  return `rgba(${r}, ${g}, ${b}, ${(a / 255).toFixed(3)})`
}

function read(): ChartPalette {
  const st = typeof document !== 'undefined' ? getComputedStyle(document.documentElement) : null
  const v = (name: string, fb: string) => toRgba(st?.getPropertyValue(name) ?? '', fb)
  return {
    series: [1, 2, 3, 4, 5, 6, 7, 8].map((i) => v(`--chart-${i}`, '#3b82f6')),
    text: v('--foreground', '#1f2937'),
    muted: v('--muted-foreground', '#6b7280'),
    border: v('--border', '#e5e7eb'),
    card: v('--card', '#ffffff'),
    primary: v('--primary', '#3b82f6'),
  }
}

/** The chart colours of the shell, read again after the theme or its palette changes. */
export function useChartPalette() {
  const theme = useThemeStore()
  const palette = ref<ChartPalette>(read())
  watch(
    () => [theme.isDark, theme.color],
    () => {
      palette.value = read()
    },
    { flush: 'post' },
  )
  return palette
}
