// The start screen: the composer at once. The first message makes the conversation, starts its run and
// opens it, where the chat takes the run up from the server.
import { useCallback } from "react";
import { ApiRequestError } from "../api/errors";
import { failureText } from "../ui/ErrorBanner";
import { chatApi } from "./api";
import { newId, runBody, type PermissionModeName, type ReasoningChoice } from "./builders";
import { Composer } from "./Composer";
import type { Attachment } from "./state";

const noStop = () => undefined;

export function StartView(props: { create: () => Promise<string | null>; open: (id: string) => void }) {
  const { create, open } = props;
  const onSend = useCallback(
    async (content: string, attachments: Attachment[], mode: PermissionModeName | null, reasoning: ReasoningChoice): Promise<boolean | string> => {
      const id = await create();
      if (!id) return "无法新建对话，请重试。";
      try {
        await chatApi.createRun(id, runBody(content, attachments, newId(), mode, reasoning));
      } catch (error) {
        return error instanceof ApiRequestError ? failureText(error.failure) : String(error);
      }
      open(id);
      return true;
    },
    [create, open],
  );
  return (
    <div className="start-view" data-testid="start-view">
      <h2 className="start-title">有什么可以帮你？</h2>
      <Composer conversationId="" running={false} stopping={false} modelPickerWanted={0} onSend={onSend} onStop={noStop} />
    </div>
  );
}
