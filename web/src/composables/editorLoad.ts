import { ref } from 'vue'

/**
 * An editor filled from a get answer. An answer that arrives after the
 * dialog was opened again (for another record, or for a new one) or closed
 * is dropped, and `ready` stays false until the record is in, so a failed
 * load can never be saved as a blank record over the stored one.
 */
export function useEditorLoad() {
  const loading = ref(false)
  const ready = ref(true)
  let opening = 0

  /** A new record: nothing to wait for. */
  function openBlank() {
    opening++
    loading.value = false
    ready.value = true
  }

  async function openWith<T>(fetch: () => Promise<T>, fill: (value: T) => void, failed: (e: unknown) => void) {
    const mine = ++opening
    loading.value = true
    ready.value = false
    try {
      const value = await fetch()
      if (mine !== opening) return
      fill(value)
      ready.value = true
    } catch (e) {
      if (mine === opening) failed(e)
    } finally {
      if (mine === opening) loading.value = false
    }
  }

  /** The dialog closed: a load still under way is dropped. */
  function close() {
    opening++
    loading.value = false
  }

  return { loading, ready, openBlank, openWith, close }
}
