// A channel's error as the Channels screen shows it: the Chinese sentence, and the raw text behind a
// details toggle.
import { channelErrorView } from "./channel_errors";

export function ChannelError(props: { raw: string; testId?: string; alert?: boolean }) {
  const view = channelErrorView(props.raw);
  return (
    <div className="form-error channel-error" role={props.alert ? "alert" : undefined} data-testid={props.testId}>
      <span data-testid="channel-error-text">{view.text}</span>
      {view.details ? (
        <details className="channel-error-details">
          <summary>详细信息</summary>
          <span className="meta">{view.details}</span>
        </details>
      ) : null}
    </div>
  );
}
