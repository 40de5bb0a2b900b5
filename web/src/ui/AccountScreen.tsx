// The Account screen: the balance and this month's use, credit packages bought through a QR code with the
// order followed until it changes or runs out, the order list and the filtered usage records. Every value
// comes from the account service as the server passes it on; amounts and times are shown as they arrive.
import { orderStatusText } from "./state_text";
import { readableTime } from "./time_text";
import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import { api } from "../api/client";
import { ApiRequestError, type ApiFailure } from "../api/errors";
import type { BillingSummary, Paged, RechargeOptions, RechargeOrder, RechargeOrderRecord, UsageFilter, UsagePage } from "../api/types";
import { DateField } from "./DateField";
import { ErrorBanner } from "./ErrorBanner";
import { QrCode } from "./QrCode";

const POLL_MS = 3000;
const ORDER_PAGE_SIZE = 10;

function failureOf(error: unknown): ApiFailure | null {
  return error instanceof ApiRequestError ? error.failure : null;
}

// Runs a request and keeps its answer or its failure; while it runs, `loading` holds. A failure the server
// gave a wait for is tried again by itself once the wait is over; any other waits for 重试.
function useLoad<T>(load: () => Promise<T>, deps: unknown[]) {
  const [value, setValue] = useState<T | null>(null);
  const [failure, setFailure] = useState<ApiFailure | null>(null);
  const [loading, setLoading] = useState(true);
  const latest = useRef(0);
  const reload = useCallback(() => {
    const attempt = ++latest.current;
    setFailure(null);
    setLoading(true);
    load().then(
      (v) => {
        if (attempt !== latest.current) return;
        setValue(v);
        setLoading(false);
      },
      (error) => {
        if (attempt !== latest.current) return;
        setFailure(failureOf(error) ?? { kind: "network", status: 0, message: String(error), requestId: "" });
        setLoading(false);
      },
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
  useEffect(reload, [reload]);
  useEffect(() => {
    const wait = failure?.retryAfterSeconds;
    if (!wait || wait <= 0) return;
    const timer = setTimeout(reload, wait * 1000);
    return () => clearTimeout(timer);
  }, [failure, reload]);
  return { value, failure, loading, reload };
}

// A section's state while it has nothing to show: loading, or what went wrong with 重试.
function LoadNote(props: { load: { failure: ApiFailure | null; loading: boolean; reload: () => void }; what: string }) {
  const { failure, loading, reload } = props.load;
  if (failure) {
    return (
      <div className="load-failed" data-testid="load-failed">
        <ErrorBanner failure={failure} prefix={`${props.what}没有读到：`} />
        <button type="button" className="btn" onClick={reload}>
          重试
        </button>
      </div>
    );
  }
  return loading ? (
    <p className="muted" role="status" data-testid="loading-note">
      正在加载{props.what}…
    </p>
  ) : null;
}

export function AccountScreen(props: { onClose: () => void }) {
  const summary = useLoad(() => api.billing(), []);
  return (
    <main className="main account-screen" id="main" aria-labelledby="account-title" data-testid="account-screen">
      <header className="account-head">
        <h1 id="account-title">账户</h1>
        <button type="button" className="btn" onClick={props.onClose}>
          返回对话
        </button>
      </header>
      <section aria-labelledby="billing-title">
        <h2 id="billing-title">余额与用量</h2>
        <LoadNote load={summary} what="余额" />
        {summary.value ? <Summary summary={summary.value} /> : null}
      </section>
      <Recharge onPaid={summary.reload} />
      <Orders />
      <Usage />
    </main>
  );
}

function Summary({ summary }: { summary: BillingSummary }) {
  const month = summary.this_month;
  const bonus = summary.signup_bonus;
  return (
    <dl className="account-facts">
      <dt>余额</dt>
      <dd data-testid="billing-balance">
        {summary.balance} {summary.currency}
      </dd>
      <dt>本月（{month.year_month}）请求数</dt>
      <dd data-testid="month-requests">{month.request_count}</dd>
      <dt>本月词元（输入 / 输出 / 缓存）</dt>
      <dd>
        {month.input_tokens} / {month.output_tokens} / {month.cached_tokens}
      </dd>
      <dt>本月费用</dt>
      <dd>{month.cost}</dd>
      <dt>注册赠送</dt>
      <dd>{bonus.granted ? `${bonus.amount}${bonus.granted_at ? `（${readableTime(bonus.granted_at)}）` : ""}` : `未发放（${bonus.amount}）`}</dd>
    </dl>
  );
}

function Recharge(props: { onPaid: () => void }) {
  const options = useLoad<RechargeOptions>(() => api.rechargeOptions(), []);
  const [order, setOrder] = useState<RechargeOrder | null>(null);
  const [failure, setFailure] = useState<ApiFailure | null>(null);
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const onPaid = props.onPaid;

  // Follows the order until its status changes or its time runs out, then acknowledges it once.
  const followed = useRef<number | null>(null);
  useEffect(() => {
    if (!order || followed.current !== order.id) return;
    const first = order.status;
    let left = order.remaining_seconds;
    let stopped = false;
    // One read at a time: a slow answer is waited for, not piled on.
    let inFlight = false;
    const timer = setInterval(async () => {
      left -= POLL_MS / 1000;
      if (inFlight) return;
      inFlight = true;
      try {
        const now = await api.rechargeOrder(order.id);
        if (stopped) return;
        if (now.status !== first || left <= 0 || now.remaining_seconds <= 0) {
          stopped = true;
          clearInterval(timer);
          followed.current = null;
          setOrder(now);
          await api.acknowledgeRechargeOrder(now.id).catch(() => undefined);
          setNotice(now.paid_at ? "支付成功，余额已更新" : `订单状态：${orderStatusText(now.status)}`);
          onPaid();
        }
      } catch (error) {
        setFailure(failureOf(error));
      } finally {
        inFlight = false;
      }
    }, POLL_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [order, onPaid]);

  async function buy(points: number, test: boolean) {
    setBusy(true);
    setFailure(null);
    setNotice(null);
    try {
      const created = await api.createRechargeOrder(points, test);
      followed.current = created.id;
      setOrder(created);
    } catch (error) {
      setFailure(failureOf(error));
    } finally {
      setBusy(false);
    }
  }

  async function close() {
    if (!order) return;
    try {
      followed.current = null;
      setOrder(await api.closeRechargeOrder(order.id));
      setNotice("订单已关闭");
    } catch (error) {
      setFailure(failureOf(error));
    }
  }

  const o = options.value;
  return (
    <section aria-labelledby="recharge-title">
      <h2 id="recharge-title">充值</h2>
      <LoadNote load={options} what="充值套餐" />
      {failure ? <ErrorBanner failure={failure} onDismiss={() => setFailure(null)} /> : null}
      {o && !o.enabled ? <p className="muted">暂未开放充值</p> : null}
      {o && o.enabled ? (
        <div className="packages" role="group" aria-label="充值套餐">
          {o.packages.map((p) => (
            <button key={p.points} type="button" className="btn" data-testid="recharge-package" disabled={busy} onClick={() => void buy(p.points, false)}>
              {p.points} 点 · {p.pay_amount}
            </button>
          ))}
          {o.test_enabled ? (
            <button type="button" className="btn" data-testid="recharge-test-package" disabled={busy} onClick={() => void buy(o.test_points, true)}>
              测试套餐 {o.test_points} 点 · {o.test_pay_amount}
            </button>
          ) : null}
        </div>
      ) : null}
      {order ? (
        <div className="recharge-order" data-testid="recharge-order">
          <p>
            订单 {order.order_no}：{order.points} 点，应付 {order.pay_amount}，状态 {orderStatusText(order.status)}
          </p>
          {order.qr_code && followed.current === order.id ? (
            <>
              <QrCode text={order.qr_code} label="扫码支付" />
              <p className="muted">请用手机扫码支付，{order.remaining_seconds} 秒内有效</p>
              <button type="button" className="btn" onClick={() => void close()}>
                关闭订单
              </button>
            </>
          ) : null}
        </div>
      ) : null}
      {notice ? <p role="status">{notice}</p> : null}
    </section>
  );
}

function Orders() {
  const [page, setPage] = useState(1);
  const orders = useLoad<Paged<RechargeOrderRecord>>(() => api.rechargeOrders(page, ORDER_PAGE_SIZE), [page]);
  const list = orders.value;
  const pages = list ? Math.max(1, Math.ceil(list.total / Math.max(1, list.size))) : 1;
  return (
    <section aria-labelledby="orders-title">
      <h2 id="orders-title">充值记录</h2>
      <LoadNote load={orders} what="充值记录" />
      {list && list.records.length === 0 ? <p className="muted">暂无充值记录</p> : null}
      {list && list.records.length > 0 ? (
        <div className="table-box">
        <table className="account-table" data-testid="order-list">
          <thead>
            <tr>
              <th>订单号</th>
              <th>点数</th>
              <th>金额</th>
              <th>状态</th>
              <th>创建时间</th>
            </tr>
          </thead>
          <tbody>
            {list.records.map((r) => (
              <tr key={r.id}>
                <td>{r.order_no}{r.is_test ? "（测试）" : ""}</td>
                <td>{r.points}</td>
                <td>{r.pay_amount}</td>
                <td>{orderStatusText(r.status)}</td>
                <td>{readableTime(r.created_at)}</td>
              </tr>
            ))}
          </tbody>
        </table>
        </div>
      ) : null}
      <Pager page={page} pages={pages} onPage={setPage} label="充值记录分页" />
    </section>
  );
}

function Usage() {
  const [filter, setFilter] = useState<UsageFilter>({ page: 1, size: 20 });
  // The days picked in the user's own calendar; the cloud is asked for the instants they begin and end.
  const [draft, setDraft] = useState({ startDay: "", endDay: "", requestType: "", modelName: "", size: 20 });
  const usage = useLoad<UsagePage>(() => api.usage(filter), [filter]);
  const [seenTypes, setSeenTypes] = useState<string[]>(["chat"]);
  useEffect(() => {
    const types = usage.value?.records.map((r) => r.request_type).filter((t) => typeof t === "string" && t) ?? [];
    if (types.some((t) => !seenTypes.includes(t))) setSeenTypes([...new Set([...seenTypes, ...types])]);
  }, [usage.value, seenTypes]);

  function apply(event: FormEvent) {
    event.preventDefault();
    setFilter({ page: 1, size: draft.size, startAt: dayStart(draft.startDay), endAt: dayEnd(draft.endDay), requestType: draft.requestType, modelName: draft.modelName });
  }
  const list = usage.value;
  const pages = list ? Math.max(1, Math.ceil(list.total / Math.max(1, list.size))) : 1;
  const day = (key: "startDay" | "endDay", label: string) => (
    <div className="field">
      <label htmlFor={`usage-${key}`}>{label}</label>
      <DateField id={`usage-${key}`} value={draft[key]} onChange={(v) => setDraft({ ...draft, [key]: v })} />
    </div>
  );
  return (
    <section aria-labelledby="usage-title">
      <h2 id="usage-title">使用记录</h2>
      <form className="usage-filter" onSubmit={apply}>
        {day("startDay", "开始日期")}
        {day("endDay", "结束日期")}
        <div className="field">
          <label htmlFor="usage-requestType">请求类型</label>
          <select id="usage-requestType" value={draft.requestType} onChange={(e) => setDraft({ ...draft, requestType: e.target.value })}>
            <option value="">全部类型</option>
            {seenTypes.map((type) => (
              <option key={type} value={type}>
                {requestTypeText(type)}
              </option>
            ))}
          </select>
        </div>
        <div className="field">
          <label htmlFor="usage-modelName">模型</label>
          <input id="usage-modelName" type="text" placeholder="模型名称" value={draft.modelName} onChange={(e) => setDraft({ ...draft, modelName: e.target.value })} />
        </div>
        <div className="field">
          <label htmlFor="usage-size">每页</label>
          <select id="usage-size" value={draft.size} onChange={(e) => setDraft({ ...draft, size: Number(e.target.value) })}>
            {[10, 20, 50, 100].map((n) => (
              <option key={n} value={n}>
                {n}
              </option>
            ))}
          </select>
        </div>
        <button type="submit" className="btn btn-primary">
          查询
        </button>
      </form>
      <LoadNote load={usage} what="使用记录" />
      {list?.summary ? (
        <p className="muted" data-testid="usage-summary">
          共 {list.summary.request_count} 次请求，输入 {list.summary.input_tokens}、输出 {list.summary.output_tokens}、缓存 {list.summary.cached_tokens} 词元，费用 {list.summary.cost}
        </p>
      ) : null}
      {list && list.records.length === 0 ? <p className="muted">暂无使用记录</p> : null}
      {list && list.records.length > 0 ? (
        <div className="table-box">
        <table className="account-table" data-testid="usage-list">
          <thead>
            <tr>
              <th>时间</th>
              <th>类型</th>
              <th>模型</th>
              <th>输入</th>
              <th>输出</th>
              <th>缓存</th>
              <th>费用</th>
              <th>密钥类型</th>
            </tr>
          </thead>
          <tbody>
            {list.records.map((r) => (
              <tr key={r.id}>
                <td>{readableTime(r.created_at)}</td>
                <td title={r.request_type}>{requestTypeText(r.request_type)}</td>
                <td>{r.model_name}</td>
                <td>{r.input_tokens}</td>
                <td>{r.output_tokens}</td>
                <td>{r.cached_tokens}</td>
                <td>{r.cost}</td>
                <td title={r.key_type}>{keyTypeText(r.key_type)}</td>
              </tr>
            ))}
          </tbody>
        </table>
        </div>
      ) : null}
      <Pager page={filter.page} pages={pages} onPage={(page) => setFilter({ ...filter, page })} label="使用记录分页" />
    </section>
  );
}

// The cloud's kinds of request and key in the user's words; a kind this page does not know yet reads as
// "其他", its own name in the cell's tooltip.
const REQUEST_TYPES: Record<string, string> = { chat: "对话", image: "图片生成", embedding: "向量化", compaction: "上下文压缩", summary: "摘要" };
const KEY_TYPES: Record<string, string> = { session: "登录会话", api: "API 密钥", api_key: "API 密钥", apikey: "API 密钥" };

export function requestTypeText(type: string): string {
  return REQUEST_TYPES[type] ?? "其他";
}

export function keyTypeText(type: string): string {
  return KEY_TYPES[type] ?? "其他";
}

// The instants a picked day (yyyy-mm-dd, the user's own calendar) begins and ends, as the cloud reads them.
export function dayStart(day: string): string {
  const at = /^\d{4}-\d{2}-\d{2}$/.test(day) ? new Date(`${day}T00:00:00`) : null;
  return at && !Number.isNaN(at.getTime()) ? at.toISOString().replace(/\.\d{3}Z$/, "Z") : "";
}

export function dayEnd(day: string): string {
  const at = /^\d{4}-\d{2}-\d{2}$/.test(day) ? new Date(`${day}T23:59:59`) : null;
  return at && !Number.isNaN(at.getTime()) ? at.toISOString().replace(/\.\d{3}Z$/, "Z") : "";
}

function Pager(props: { page: number; pages: number; onPage: (page: number) => void; label: string }) {
  return (
    <div className="pager" role="group" aria-label={props.label}>
      <button type="button" className="btn" disabled={props.page <= 1} onClick={() => props.onPage(props.page - 1)}>
        上一页
      </button>
      <span>
        {props.page} / {props.pages}
      </span>
      <button type="button" className="btn" disabled={props.page >= props.pages} onClick={() => props.onPage(props.page + 1)}>
        下一页
      </button>
    </div>
  );
}
