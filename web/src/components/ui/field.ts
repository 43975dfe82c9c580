import { inject, provide, reactive, useId, type InjectionKey } from 'vue'

// A form field's label names its first control: the control claims the field's id, and the label
// points at it only once one did, so a field without a control has no dangling "for".
interface FieldSlot {
  id: string
  claimed: boolean
}

const FIELD: InjectionKey<FieldSlot> = Symbol('form-field')

export function provideField(): FieldSlot {
  const slot = reactive({ id: `field-${useId()}`, claimed: false })
  provide(FIELD, slot)
  return slot
}

/** The id a control inside a form field takes, or undefined outside one or after the first control. */
export function claimFieldId(): string | undefined {
  const slot = inject(FIELD, null)
  if (!slot || slot.claimed) return undefined
  slot.claimed = true
  return slot.id
}
