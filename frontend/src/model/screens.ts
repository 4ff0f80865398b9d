// The screens of the signed-in layout, in the side bar's order.
export type ScreenKey = "status" | "deliveries" | "activity" | "forwarding" | "settings";

export const SCREENS: readonly { key: ScreenKey; label: string }[] = [
  { key: "status", label: "Status" },
  { key: "deliveries", label: "Deliveries" },
  { key: "activity", label: "Activity" },
  { key: "forwarding", label: "Forwarding" },
  { key: "settings", label: "Settings" },
];
