// The status line's texts: the turn's stage while it runs, its outcome when it ends.
import { rec, str, type TurnOutcome } from "./state";

const STAGE_TEXT: Record<string, string> = {
  submitted: "已提交",
  waitingLlm: "等待模型响应",
  streaming: "正在生成回答",
  tools: "正在执行工具",
  waitingPermission: "等待权限确认",
  waitingInteraction: "等待你的回答",
  compacting: "正在压缩上下文",
  completing: "正在收尾",
};

export function stageText(stage: { kind: string; value: Record<string, unknown> }): string {
  const base = STAGE_TEXT[stage.kind] ?? stage.kind;
  if (stage.kind === "tools" && Array.isArray(stage.value.running)) {
    const names = stage.value.running.map((t) => str(rec(t)?.toolName)).filter((n): n is string => !!n);
    if (names.length > 0) return `${base}：${names.join("、")}`;
  }
  if (stage.kind === "waitingPermission" && typeof stage.value.toolName === "string") return `${base}：${stage.value.toolName}`;
  return base;
}

export function outcomeText(outcome: TurnOutcome): string {
  switch (outcome.outcome) {
    case "Success":
      return "已完成";
    case "Cancelled":
      return "已停止";
    case "MaxIterationsReached":
      return `已达到最大轮数（${outcome.iterations ?? "?"}）`;
    case "BudgetExceeded":
      return `超出预算：${outcome.reason ?? ""}`;
    case "ExecutionError":
      return `执行出错：${outcome.message ?? ""}`;
    default:
      return outcome.outcome;
  }
}

const RETRY_REASONS: Record<string, string> = {
  upstream_busy: "上游繁忙，正在重试",
  rate_limited: "请求受限，正在重试",
  network_flap: "网络波动，正在重试",
  fallback_to_non_stream: "改用非流式请求重试",
  invalid_tool_call: "工具调用无效，正在重试",
};

export function retryNote(reason: string): string {
  return RETRY_REASONS[reason] ?? `正在重试（${reason}）`;
}

export interface TurnLine {
  stopping: boolean;
  running: boolean;
  stage: { kind: string; value: Record<string, unknown> } | null;
  outcome: TurnOutcome | null;
  // The newest stream of the turn: whether text has come, and how often it was started again.
  streamed: boolean;
  retries: number;
  retryReason: string | null;
}

// The status line while a turn runs and after it: never "waiting" once text streams, and while the
// model is asked again after refusals, that it is retrying and how often.
export function turnLineText(line: TurnLine): string {
  if (line.stopping) return "正在停止…";
  if (!line.running) return line.outcome ? outcomeText(line.outcome) : "";
  const base = line.stage ? (line.stage.kind === "waitingLlm" && line.streamed ? STAGE_TEXT.streaming : stageText(line.stage)) : "正在运行…";
  if (line.retries === 0 || line.streamed) return base;
  const note = line.retryReason ? retryNote(line.retryReason) : "正在重试";
  return `${base} · ${note}（第 ${line.retries} 次）`;
}
