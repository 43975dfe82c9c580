// Labels and rules of the WeChat bot page.
import type { BotStatus } from '@/api/wechatBot'

export const BOT_STATUS_LABELS: Record<BotStatus, string> = {
  CONNECTING: '连接中',
  ONLINE: '在线',
  OFFLINE: '离线',
  ERROR: '连接异常',
  DISABLED: '已停用',
  SESSION_EXPIRED: '会话过期',
}

export function botStatusLabel(status: string): string {
  return BOT_STATUS_LABELS[status as BotStatus] ?? status
}

/** A message goes out only through an online bot, to a contact who can be written to, and not blank. */
export function canSendMessage(botStatus: string | undefined, contact: { canSend: boolean } | null | undefined, text: string): boolean {
  return botStatus === 'ONLINE' && !!contact?.canSend && text.trim() !== ''
}

/** Enter sends; Shift+Enter is a new line, and the Enter that ends an IME composition is the IME's. */
export function isSendKey(e: Pick<KeyboardEvent, 'key' | 'shiftKey' | 'isComposing'> & { keyCode?: number }): boolean {
  return e.key === 'Enter' && !e.shiftKey && !e.isComposing && e.keyCode !== 229
}
