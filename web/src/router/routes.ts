import type { RouteRecordRaw } from 'vue-router'
import { viewLoader } from './views'

declare module 'vue-router' {
  interface RouteMeta {
    title?: string
    titleKey?: string
    public?: boolean
    keepAlive?: boolean
    hideInMenu?: boolean
    hideTab?: boolean
    noScroll?: boolean
    icon?: string
    activeMenu?: string
    component?: string
  }
}

function page(name: string, path: string, component: string, title: string, extra: Partial<RouteRecordRaw['meta']> = {}, redirect?: string): RouteRecordRaw {
  const meta = { title, titleKey: `routes.${name}`, component, ...extra }
  if (redirect) return { path, name, redirect, meta }
  return { path, name, component: viewLoader(component), meta }
}

export const layoutChildren: RouteRecordRaw[] = [
  { path: '', redirect: '/dashboard' },
  page('Dashboard', '/dashboard', 'views/Dashboard', '仪表盘', { keepAlive: true }),
  page('AiGateway', '/ai-gateway', '', '网关控制台', {}, '/ai-gateway/overview'),
  page('AiGatewayOverview', '/ai-gateway/overview', 'views/ai-gateway/overview/Overview', '运营概览'),
  page('AiGatewayProviders', '/ai-gateway/providers', 'views/ai-gateway/providers/ProviderManagement', '供应商接入'),
  page('AiGatewayChannels', '/ai-gateway/channels', 'views/ai-gateway/channels/ChannelManagement', '路由渠道'),
  page('AiGatewayChannelAccounts', '/ai-gateway/channel-accounts', 'views/ai-gateway/channel-accounts/ChannelAccountManagement', '渠道账号'),
  page('AiGatewayTokens', '/ai-gateway/tokens', 'views/ai-gateway/tokens/AccessTokenManagement', '访问密钥'),
  page('AiGatewayProxies', '/ai-gateway/proxies', 'views/ai-gateway/proxies/ProxyManagement', '出口代理'),
  page('AiGatewayLogs', '/ai-gateway/logs', 'views/ai-gateway/calllogs/CallLogsManagement', '请求日志'),
  page('AiApplications', '/ai-applications', '', 'AI 应用', {}, '/ai-applications/code-review'),
  page('CodeReview', '/ai-applications/code-review', '', 'AI 代码评审', {}, '/ai-applications/code-review/projects'),
  page('CodeReviewProjects', '/ai-applications/code-review/projects', 'views/ai-applications/code-review/ProjectManagement', '代码评审项目', { hideInMenu: true, activeMenu: '/ai-applications/code-review' }),
  page('CodeReviewTasks', '/ai-applications/code-review/tasks', 'views/ai-applications/code-review/TaskManagement', '评审任务', { hideInMenu: true, activeMenu: '/ai-applications/code-review' }),
  page('RemoteAgent', '/ai-applications/remote-agent', '', 'Remote Agent', {}, '/ai-applications/remote-agent/agents'),
  page('RemoteAgentAgents', '/ai-applications/remote-agent/agents', 'views/ai-applications/remote-agent/AgentManagement', 'Agent 节点', { hideInMenu: true, activeMenu: '/ai-applications/remote-agent' }),
  page('RemoteAgentAgentDetail', '/ai-applications/remote-agent/agents/:id', 'views/ai-applications/remote-agent/AgentDetail', 'Agent 详情', { hideInMenu: true, noScroll: true, activeMenu: '/ai-applications/remote-agent' }),
  page('WechatBot', '/ai-applications/wechat-bot', 'views/ai-applications/wechat-bot/WechatBotManagement', '微信 Bot'),
  page('Settings', '/settings', '', '系统设置', {}, '/settings/users'),
  page('SettingsUsers', '/settings/users', 'views/settings/users/UserManagement', '用户管理', { keepAlive: true }),
  page('SettingsUserDetail', '/settings/users/detail/:id', 'views/settings/users/UserDetail', '用户详情', { hideInMenu: true, keepAlive: true, activeMenu: '/settings/users' }),
  page('SettingsRoles', '/settings/roles', 'views/settings/roles/RoleManagement', '角色管理', { keepAlive: true }),
  page('SettingsRoleDetail', '/settings/roles/detail/:id', 'views/settings/roles/RoleDetail', '角色详情', { hideInMenu: true, keepAlive: true, activeMenu: '/settings/roles' }),
  page('SettingsMenus', '/settings/menus', 'views/settings/menus/MenuManagement', '菜单管理', { keepAlive: true }),
  { path: '/settings/permissions', name: 'SettingsPermissionsLegacy', redirect: '/settings/menus' },
  page('SettingsAccount', '/settings/account', 'views/settings/account/AccountSettings', '账户设置', { keepAlive: true }),
  page('MyMessages', '/settings/messages', 'views/settings/messages/MyMessages', '我的消息', { keepAlive: true }),
]

export const routes: RouteRecordRaw[] = [
  page('Login', '/login', 'views/login/Login', '登录', { public: true, hideTab: true }),
  page('APITokenUsage', '/api-token/usage', 'views/api-token/ApiTokenUsage', 'API 密钥用量', { hideTab: true }),
  page('401', '/401', 'views/error/Error401', '未授权', { hideTab: true }),
  page('403', '/403', 'views/error/Error403', '无权限', { hideTab: true }),
  page('404', '/404', 'views/error/Error404', '页面不存在', { hideTab: true }),
  {
    path: '/',
    name: 'Root',
    component: () => import('@/layouts/BaseLayout.vue'),
    meta: { title: '首页', titleKey: 'routes.Root' },
    children: layoutChildren,
  },
  {
    path: '/:pathMatch(.*)*',
    name: 'NotFound',
    component: viewLoader('views/error/Error404'),
    meta: { title: '页面不存在', titleKey: 'routes.NotFound', hideTab: true },
  },
]
