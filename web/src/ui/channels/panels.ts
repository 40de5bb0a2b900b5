// Each platform's own panel inside its card on the Channels screen (a bot-token form, pairing, an allow
// list). A platform adds one line here; a platform without one (any the server lists that the page has no
// code of) shows the card alone, drawn from what the server says of it.
import type { ComponentType } from "react";
import type { ChannelPlatform } from "../../state/channels";
import { WhatsappPanel } from "./WhatsappPanel";
import { TelegramPanel } from "./TelegramPanel";
import { WechatPanel } from "./WechatPanel";
import { DingtalkPanel } from "./DingtalkPanel";
import { WecomPanel } from "./WecomPanel";
import type { ChannelPanelProps } from "./panel_props";

export type { ChannelPanelProps };

export interface ChannelPanel {
  component: ComponentType<ChannelPanelProps>;
  // The panel follows the platform's registration itself, in place of the card's registration dialog.
  registers?: boolean;
}

// A map, not an object: a platform's id is the server's text and must never find an object's own members.
const panels = new Map<ChannelPlatform, ChannelPanel>([
  ["whatsapp", { component: WhatsappPanel }],
  ["telegram", { component: TelegramPanel }],
  ["wechat", { component: WechatPanel, registers: true }],
  ["dingtalk", { component: DingtalkPanel }],
  ["wecom", { component: WecomPanel }],
]);

export function channelPanel(platform: ChannelPlatform): ChannelPanel | undefined {
  return panels.get(platform);
}
