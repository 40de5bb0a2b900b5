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
