import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { normalizeSidebarWidth, readJSON } from '@/utils/storage'
import { useUserStore } from '@/stores/user'
import { useThemeStore } from '@/stores/theme'

describe('stored state', () => {
  beforeEach(() => {
    localStorage.clear()
    setActivePinia(createPinia())
  })

  it.each([
    [260, 232],
    [100, 184],
    [184, 184],
    [320, 320],
    [999, 320],
    [250, 250],
    [Number.NaN, 232],
    ['abc', 232],
  ])('sidebar width %s opens as %s', (stored, expected) => {
    expect(normalizeSidebarWidth(stored)).toBe(expected)
  })

  it('the theme store reads the stored sidebar width through the rule', () => {
    localStorage.setItem('sidebar-width', '260')
    expect(useThemeStore().sidebarWidth).toBe(232)
    setActivePinia(createPinia())
    localStorage.setItem('sidebar-width', '100')
    expect(useThemeStore().sidebarWidth).toBe(184)
  })

  it('theme defaults when nothing or rubbish is stored', () => {
    localStorage.setItem('theme-mode', 'purple')
    localStorage.setItem('theme-radius', 'x')
    localStorage.setItem('layout-mode', 'weird')
    const t = useThemeStore()
    expect([t.mode, t.color, t.radius, t.layoutMode, t.layoutVariant]).toEqual(['system', 'blue', 0.625, 'sidebar', 'streamer'])
    expect([t.sidebarCollapsed, t.showTabs, t.tabsFixed]).toEqual([false, true, true])
  })

  it('a user record that is not JSON is removed when read', () => {
    localStorage.setItem('dorvex_token', 't')
    localStorage.setItem('dorvex_userInfo', '{broken')
    localStorage.setItem('dorvex_loginType', 'something')
    const s = useUserStore()
    expect(s.user).toBeNull()
    expect(localStorage.getItem('dorvex_userInfo')).toBeNull()
    expect(s.loginType).toBe('account')
    expect(s.displayName).toBe('Admin')
    expect(s.avatar).toBe('/avatar.jpg')
    expect(s.avatarFallback).toBe('A')
  })

  it('readJSON keeps a bad value unless asked to remove it', () => {
    localStorage.setItem('mirmir-locale', 'nope')
    expect(readJSON('mirmir-locale', { currentLocale: '' })).toEqual({ currentLocale: '' })
    expect(localStorage.getItem('mirmir-locale')).toBe('nope')
  })

  it('setSession writes the five keys and logout removes them', () => {
    const s = useUserStore()
    s.setSession({ token: 'a', refreshToken: '', user: { id: '9', username: 'key', nickName: 'key' }, loginType: 'api_token', expiresAt: 1800000000000 })
    expect(localStorage.getItem('dorvex_token')).toBe('a')
    expect(localStorage.getItem('dorvex_refreshToken')).toBeNull()
    expect(JSON.parse(localStorage.getItem('dorvex_userInfo')!)).toMatchObject({ name: 'key' })
    expect(localStorage.getItem('dorvex_loginType')).toBe('api_token')
    expect(localStorage.getItem('dorvex_expiresAt')).toBe('1800000000000')
    s.setSession({ token: 'b', refreshToken: 'r', user: { id: '1', username: 'admin', realName: ' ', nickName: 'Boss' } })
    expect(localStorage.getItem('dorvex_expiresAt')).toBeNull()
    expect(s.displayName).toBe('Boss')
    s.logout()
    for (const k of ['dorvex_token', 'dorvex_refreshToken', 'dorvex_userInfo', 'dorvex_loginType', 'dorvex_expiresAt']) {
      expect(localStorage.getItem(k)).toBeNull()
    }
  })
})
