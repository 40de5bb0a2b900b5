// What the Channels screen hands each platform's panel (panels.ts lists the panels).
import type { ChannelView } from "../../state/channels";

export interface ChannelPanelProps {
  view: ChannelView;
  // Asks the screen to read the channels again after the panel changed something.
  onChanged: () => void;
  // Opens the platform's registration dialog (platforms that register by code).
  onRegister?: () => void;
}
