// Colour palettes of the theme settings. Each defines the primary, accent and
// sidebar colours for the light and the dark theme as CSS colour values.

export interface PaletteColors {
  primary: string
  primaryForeground: string
  accent: string
  accentForeground: string
  sidebar: string
  sidebarAccent: string
  ring: string
}

export interface Palette {
  name: string
  label: string
  swatch: string
  light: PaletteColors
  dark: PaletteColors
}

// hue, chroma, and whether the primary needs dark text (light yellows)
const PALETTE_ROWS: [string, string, number, number, boolean?][] = [
  ['neutral', '中性', 0, 0, false],
  ['slate', '石板', 257, 0.04],
  ['stone', '岩石', 56, 0.012],
  ['red', '红色', 27, 0.22],
  ['rose', '玫瑰', 16, 0.22],
  ['orange', '橙色', 45, 0.19],
  ['amber', '琥珀', 70, 0.17, true],
  ['yellow', '黄色', 86, 0.17, true],
  ['lime', '青柠', 131, 0.2, true],
  ['green', '绿色', 150, 0.17],
  ['emerald', '翡翠', 163, 0.15],
  ['teal', '青绿', 183, 0.12],
  ['cyan', '青色', 215, 0.13],
  ['sky', '天蓝', 237, 0.16],
  ['blue', '蓝色', 262, 0.22],
  ['indigo', '靛蓝', 277, 0.22],
  ['violet', '紫罗兰', 293, 0.24],
  ['purple', '紫色', 303, 0.25],
  ['fuchsia', '品红', 322, 0.26],
  ['pink', '粉色', 354, 0.2],
]

function ok(l: number, c: number, h: number): string {
  return `oklch(${l.toFixed(3)} ${c.toFixed(3)} ${h})`
}

function build(h: number, c: number, darkText = false): { light: PaletteColors; dark: PaletteColors } {
  const grey = c < 0.02
  const pl = grey ? 0.205 : darkText ? 0.72 : 0.55
  const pd = grey ? 0.922 : darkText ? 0.78 : 0.65
  return {
    light: {
      primary: ok(pl, c, h),
      primaryForeground: grey || !darkText ? ok(0.985, 0, 0) : ok(0.25, c * 0.3, h),
      accent: ok(0.965, grey ? 0 : Math.min(c * 0.12, 0.025), h),
      accentForeground: grey ? ok(0.205, 0, 0) : ok(0.38, c * 0.7, h),
      sidebar: ok(0.985, grey ? 0 : Math.min(c * 0.03, 0.006), h),
      sidebarAccent: ok(0.95, grey ? 0 : Math.min(c * 0.15, 0.03), h),
      ring: ok(pl + 0.1, c * 0.8, h),
    },
    dark: {
      primary: ok(pd, grey ? 0 : c * 0.9, h),
      primaryForeground: grey || darkText ? ok(0.2, c * 0.3, h) : ok(0.985, 0, 0),
      accent: ok(0.27, grey ? 0 : Math.min(c * 0.2, 0.04), h),
      accentForeground: grey ? ok(0.985, 0, 0) : ok(0.85, c * 0.5, h),
      sidebar: ok(0.19, grey ? 0 : Math.min(c * 0.05, 0.012), h),
      sidebarAccent: ok(0.27, grey ? 0 : Math.min(c * 0.2, 0.04), h),
      ring: ok(pd - 0.1, c * 0.7, h),
    },
  }
}

export const PALETTES: Palette[] = PALETTE_ROWS.map(([name, label, h, c, darkText]) => {
  const { light, dark } = build(h, c, darkText)
  return { name, label, swatch: light.primary, light, dark }
})

export const PALETTE_NAMES = PALETTES.map((p) => p.name)

export function paletteByName(name: string): Palette {
  return PALETTES.find((p) => p.name === name) ?? PALETTES.find((p) => p.name === 'blue')!
}
