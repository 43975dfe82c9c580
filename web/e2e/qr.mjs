// Reads back the QR code a page drew on a canvas, so a scenario can check what it encodes.
import jsQR from 'jsqr'

/** The text of the QR code drawn on the canvas `locator` names, or null when none decodes. */
export async function decodeCanvas(locator) {
  const { width, height, data } = await locator.evaluate((c) => {
    const img = c.getContext('2d').getImageData(0, 0, c.width, c.height)
    return { width: img.width, height: img.height, data: Array.from(img.data) }
  })
  return jsQR(Uint8ClampedArray.from(data), width, height)?.data ?? null
}
