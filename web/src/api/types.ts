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
  // cloudConfigured: whether the server has a cloud address to sign in with (absent from older servers).
  capabilities: { browserNativeAdapter: boolean; backgroundJobs: boolean; cloudConfigured?: boolean };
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

// The account service's billing records, passed on with their snake_case names; amounts and times are texts.
export interface BillingSummary {
  balance: string;
  currency: string;
  this_month: { year_month: string; request_count: number; input_tokens: number; output_tokens: number; cached_tokens: number; cost: string };
  signup_bonus: { granted: boolean; amount: string; granted_at?: string };
}
export interface RechargeOrder {
  id: number;
  order_no: string;
  points: number;
  pay_amount: string;
  status: string;
  qr_code?: string;
  is_test: boolean;
  expires_at: string;
  remaining_seconds: number;
  paid_at?: string;
}
export interface RechargeOptions {
  enabled: boolean;
  config_readiness?: Record<string, boolean>;
  packages: { points: number; pay_amount: string }[];
  test_enabled: boolean;
  test_pay_amount: string;
  test_points: number;
  current_order?: RechargeOrder;
}
export interface RechargeOrderRecord {
  id: number;
  order_no: string;
  points: number;
  pay_amount: string;
  status: string;
  is_test: boolean;
  created_at: string;
  paid_at?: string;
}
export interface Paged<T> {
  page: number;
  size: number;
  total: number;
  records: T[];
}
export interface UsageRecord {
  id: number;
  created_at: string;
  request_type: string;
  model_name: string;
  input_tokens: number;
  output_tokens: number;
  cached_tokens: number;
  cost: string;
  key_type: string;
}
export interface UsagePage extends Paged<UsageRecord> {
  summary?: { request_count: number; input_tokens: number; output_tokens: number; cached_tokens: number; cost: string };
}
export interface UsageFilter {
  page: number;
  size: number;
  startAt?: string;
  endAt?: string;
  requestType?: string;
  modelName?: string;
}

// The workplace directory as GET /api/v1/workplace-directory answers it: every member is always present.
export interface DirectoryDisplayText {
  name: string;
  description: string;
  tagline: string;
  examples: string[];
}
export interface DirectoryCategory {
  categoryId: string;
  display: DirectoryDisplayText;
  icon: string;
  color: string;
  sortOrder: number;
  resourceCount: number;
}
export interface DirectoryRequiredSkill {
  skillId: string;
  source: string;
  scope: string;
  display: DirectoryDisplayText;
  versionRange: string;
}
export interface DirectoryItem {
  resourceType: string;
  resourceId: string;
  version: string;
  scope: string;
  category: string;
  workplaceCategoryId: string;
  featured: boolean;
  sortOrder: number;
  display: DirectoryDisplayText;
  icon: string;
  manifestUrl: string;
  manifestSha256: string;
  manifestSize: number;
  minDesktopVersion: string;
  requiredSkills: DirectoryRequiredSkill[];
}
export interface WorkplaceDirectory {
  schemaVersion: number;
  categories: DirectoryCategory[];
  items: DirectoryItem[];
}
