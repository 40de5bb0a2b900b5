// The answers of the routes the page reads, as the server writes them.
export interface UserInfo {
  id: number;
  name: string;
  username: string;
  role: string;
}

export interface TenantInfo {
  id: number;
  name: string;
  balance: string;
  tenantType: string;
  productName: string | null;
  logoUrl: string | null;
  accentColor: string | null;
  primaryColor: string | null;
  bgColor: string | null;
  sidebarBgColor: string | null;
  fontFamily: string | null;
}

export interface AccountView {
  loggedIn: boolean;
  user: UserInfo | null;
  tenant: TenantInfo | null;
  models: { id: string; name: string; modelType: string }[];
}

export interface Bootstrap {
  apiVersion: string;
  eventVersion: string;
  appVersion: string;
  auth: AccountView;
  defaultWorkspace: { id: string; displayName: string } | null;
  capabilities: { browserNativeAdapter: boolean; backgroundJobs: boolean };
}

// One element of GET /api/v1/conversations.
export interface ConversationSummary {
  id: string;
  title: string;
  createdAt?: string;
  updatedAt: string;
  isArchived: boolean;
  isPinned: boolean;
  kind?: string;
  pinnedAt?: string;
  sourceLabel?: string;
  workspaceName?: string;
}

// One element of GET /api/v1/conversations/archived.
export interface ArchivedBrief {
  id: string;
  title: string;
  updatedAt: string;
  isArchived: boolean;
}
