import { computed, inject, nextTick, provide, reactive, useId, type ComputedRef, type InjectionKey } from 'vue'

// A form field's label names its first control: the control claims the field's id, and the label
// points at it only once one did, so a field without a control has no dangling "for". The field's
// error marks that control (aria-invalid, outlined) and is read out with it (aria-describedby).
interface FieldSlot {
  id: string
  claimed: boolean
  error: string
}

const FIELD: InjectionKey<FieldSlot> = Symbol('form-field')

export function provideField(error?: () => string | undefined): FieldSlot {
  const slot = reactive({ id: `field-${useId()}`, claimed: false, error: computed(() => error?.() ?? '') }) as FieldSlot
  provide(FIELD, slot)
  return slot
}

export interface FieldControl {
  /** The id a control takes, or undefined outside a field or after the field's first control. */
  id: string | undefined
  invalid: ComputedRef<boolean>
  describedBy: ComputedRef<string | undefined>
}

export function claimField(): FieldControl {
  const slot = inject(FIELD, null)
  const mine = !!slot && !slot.claimed
  if (slot && mine) slot.claimed = true
  const invalid = computed(() => mine && !!slot?.error)
  return { id: mine ? slot!.id : undefined, invalid, describedBy: computed(() => (invalid.value ? `${slot!.id}-error` : undefined)) }
}

/** Field messages keyed by field name, for a form whose checks name the field they are about. */
export function useFieldErrors<K extends string>() {
  const errors = reactive({}) as Partial<Record<K, string>>
  return {
    errors,
    /** Marks the fields (clearing the others) and moves the focus to the first marked control in `root`. */
    fail(fields: K | K[], message: string, root?: HTMLElement | null) {
      for (const k of Object.keys(errors)) delete errors[k as K]
      for (const f of Array.isArray(fields) ? fields : [fields]) errors[f] = message
      void focusFirstInvalid(root)
    },
    clear(field?: K) {
      if (field) delete errors[field]
      else for (const k of Object.keys(errors)) delete errors[k as K]
    },
  }
}

/** Focuses the first control marked invalid inside `root` (the document when none is given). */
export async function focusFirstInvalid(root?: HTMLElement | null) {
  await nextTick()
  const el = (root ?? document).querySelector<HTMLElement>('[aria-invalid="true"]')
  el?.focus()
}
