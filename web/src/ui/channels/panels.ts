// Each platform's own panel inside its card on the Channels screen (a bot-token form, pairing, an allow
// list). A platform adds one line here; a platform without one shows the card alone.
import type { ComponentType } from "react";
import type { ChannelPlatform } from "../../state/channels";
import { WhatsappPanel } from "./WhatsappPanel";
import { TelegramPanel } from "./TelegramPanel";
import { WechatPanel } from "./WechatPanel";
import { DingtalkPanel } from "./DingtalkPanel";
import { WecomPanel } from "./WecomPanel";
import type { ChannelPanelProps } from "./panel_props";

export type { ChannelPanelProps };

export const channelPanels: Partial<Record<ChannelPlatform, ComponentType<ChannelPanelProps>>> = {
  whatsapp: WhatsappPanel,
  telegram: TelegramPanel,
  wechat: WechatPanel,
  dingtalk: DingtalkPanel,
  wecom: WecomPanel,
};
