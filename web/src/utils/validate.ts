/** Password rule of the user administration: 6+ characters of at least two classes. */
export function checkAdminPassword(pw: string): string | null {
  if (pw.length < 6) return '登录密码至少需要 6 位'
  const classes = [/[A-Za-z]/.test(pw), /\d/.test(pw), /[^A-Za-z\d]/.test(pw)].filter(Boolean).length
  if (classes < 2) return '登录密码必须包含字母、数字、特殊字符中的至少两种'
  return null
}

/** Password rule of the own account. */
export function checkAccountPassword(pw: string, confirm: string): string | null {
  if (pw.length < 6) return '新密码至少需要 6 个字符'
  if (pw !== confirm) return '两次输入的密码不一致'
  return null
}

export function isPhone(v: string): boolean {
  return /^1\d{10}$/.test(v)
}

export function isEmail(v: string): boolean {
  return /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(v)
}

export function isJSON(v: string): boolean {
  try {
    JSON.parse(v)
    return true
  } catch {
    return false
  }
}
