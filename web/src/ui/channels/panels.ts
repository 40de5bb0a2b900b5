// Each platform's own panel inside its card on the Channels screen (a bot-token form, pairing, an allow
// list). A platform adds one line here; a platform without one shows the card alone.
import type { ComponentType } from "react";
import type { ChannelPlatform, ChannelView } from "../../state/channels";
import { WhatsappPanel } from "./WhatsappPanel";
import { TelegramPanel } from "./TelegramPanel";
import { WechatPanel } from "./WechatPanel";
import { DingtalkPanel } from "./DingtalkPanel";
import { WecomPanel } from "./WecomPanel";

export interface ChannelPanelProps {
  view: ChannelView;
  // Asks the screen to read the channels again after the panel changed something.
  onChanged: () => void;
  // Opens the platform's registration dialog (platforms that register by code).
  onRegister?: () => void;
}

export const channelPanels: Partial<Record<ChannelPlatform, ComponentType<ChannelPanelProps>>> = {
  whatsapp: WhatsappPanel,
  telegram: TelegramPanel,
  wechat: WechatPanel,
  dingtalk: DingtalkPanel,
  wecom: WecomPanel,
};
