// Where in the settings dialog's footer a section puts the buttons of a save of its own (the
// proxy): always in view beside the dialog's own buttons, and never over a field of the tab.
import { createContext, useContext } from "react";

export const FooterSlot = createContext<HTMLElement | null>(null);

/** The footer's place for a section's own buttons, or null outside the settings dialog. */
export const useFooterSlot = () => useContext(FooterSlot);
