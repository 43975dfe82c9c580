import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import type { LoginResp, LoginType, SessionUser, User } from '@/api/types'
import { KEYS, getItem, readJSON, removeItem, setItem, writeJSON } from '@/utils/storage'

const SESSION_KEYS = [KEYS.token, KEYS.refreshToken, KEYS.userInfo, KEYS.loginType, KEYS.expiresAt]

export const DEFAULT_AVATAR = '/avatar.jpg'

function withName(user: User): SessionUser {
  const name = user.realName || user.nickName || user.username || ''
  return { ...user, name }
}

function readLoginType(): LoginType {
  return getItem(KEYS.loginType) === 'api_token' ? 'api_token' : 'account'
}

function readUser(): SessionUser | null {
  const u = readJSON<SessionUser | null>(KEYS.userInfo, null, true)
  return u && typeof u === 'object' ? u : null
}

function readExpiresAt(): number {
  const n = Number(getItem(KEYS.expiresAt))
  return Number.isFinite(n) && n > 0 ? n : 0
}

export function displayNameOf(user: Partial<User> | null | undefined): string {
  if (!user) return 'Admin'
  for (const v of [user.nickName, user.realName, user.username]) {
    const s = (v ?? '').trim()
    if (s) return s
  }
  return 'Admin'
}

export function avatarFallbackOf(name: string): string {
  const c = name.trim().charAt(0)
  return c ? c.toUpperCase() : 'A'
}

export const useUserStore = defineStore('user', () => {
  const token = ref<string>(getItem(KEYS.token) ?? '')
  const refreshToken = ref<string>(getItem(KEYS.refreshToken) ?? '')
  const user = ref<SessionUser | null>(readUser())
  const loginType = ref<LoginType>(readLoginType())
  const expiresAt = ref<number>(readExpiresAt())

  const isLoggedIn = computed(() => !!token.value)
  const isApiTokenSession = computed(() => loginType.value === 'api_token')
  const displayName = computed(() => displayNameOf(user.value))
  const avatar = computed(() => user.value?.avatar || DEFAULT_AVATAR)
  const avatarFallback = computed(() => avatarFallbackOf(displayName.value))

  function setSession(resp: LoginResp) {
    token.value = resp.token ?? ''
    refreshToken.value = resp.refreshToken ?? ''
    user.value = withName(resp.user ?? ({ id: '', username: '' } as User))
    loginType.value = resp.loginType === 'api_token' ? 'api_token' : 'account'
    expiresAt.value = Number(resp.expiresAt) > 0 ? Number(resp.expiresAt) : 0

    setItem(KEYS.token, token.value)
    if (refreshToken.value) setItem(KEYS.refreshToken, refreshToken.value)
    else removeItem(KEYS.refreshToken)
    writeJSON(KEYS.userInfo, user.value)
    setItem(KEYS.loginType, loginType.value)
    if (expiresAt.value) setItem(KEYS.expiresAt, String(expiresAt.value))
    else removeItem(KEYS.expiresAt)
  }

  function setUserProfile(profile: User) {
    user.value = withName(profile)
    writeJSON(KEYS.userInfo, user.value)
  }

  function logout() {
    token.value = ''
    refreshToken.value = ''
    user.value = null
    loginType.value = 'account'
    expiresAt.value = 0
    for (const k of SESSION_KEYS) removeItem(k)
  }

  return {
    token,
    refreshToken,
    user,
    loginType,
    expiresAt,
    isLoggedIn,
    isApiTokenSession,
    displayName,
    avatar,
    avatarFallback,
    setSession,
    setUserProfile,
    logout,
  }
})
