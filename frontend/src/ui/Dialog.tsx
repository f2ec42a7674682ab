// The modal dialog: focus trapped inside, Esc always closes, a click on the scrim only
// when dismissable, focus back on the opener when it closes.
import { useEffect, type ReactNode } from "react";
import { Dialog as AriaDialog, Heading, Modal, ModalOverlay } from "react-aria-components";
import { Boundary } from "./Boundary";
import { Button } from "./Button";
import { InlineAlert } from "./Feedback";
import { modalOpened } from "./overlays";

const WIDTH = { sm: "max-w-[420px]", md: "max-w-[560px]", lg: "max-w-[720px]" };

export interface DialogProps {
  title: string;
  description?: ReactNode;
  header?: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  isOpen: boolean;
  onClose: () => void;
  size?: "sm" | "md" | "lg";
  dismissable?: boolean;
  role?: "dialog" | "alertdialog";
  /** Keeps one height (as tall as the window allows, up to 680 px) whatever the body holds. */
  steady?: boolean;
}

export function Dialog({
  title,
  description,
  header,
  children,
  footer,
  isOpen,
  onClose,
  size = "md",
  dismissable = true,
  role = "dialog",
  steady = false,
}: DialogProps) {
  useEffect(() => (isOpen ? modalOpened() : undefined), [isOpen]);
  return (
    <ModalOverlay
      isOpen={isOpen}
      onOpenChange={(open) => !open && onClose()}
      isDismissable={dismissable}
      className="fixed inset-0 z-50 scrim flex items-center justify-center p-8"
    >
      <Modal className={`w-full ${WIDTH[size]} max-h-full flex ${steady ? "h-[680px]" : ""}`}>
        <AriaDialog
          role={role}
          aria-label={header ? title : undefined}
          className="w-full max-h-full flex flex-col rounded-lg border border-line bg-raised shadow-dialog outline-none"
        >
          {/* A fault in what the dialog shows stays in the dialog: it says so and can be closed. */}
          <Boundary
            fallback={(fault) => (
              <Frame
                title={title}
                footer={
                  <Button variant="ghost" onPress={onClose}>
                    Close
                  </Button>
                }
                steady={false}
              >
                <InlineAlert tone="danger">Couldn't show this: {fault}</InlineAlert>
              </Frame>
            )}
          >
            <Frame title={title} description={description} header={header} footer={footer} steady={steady}>
              {children}
            </Frame>
          </Boundary>
        </AriaDialog>
      </Modal>
    </ModalOverlay>
  );
}

function Frame({
  title,
  description,
  header,
  children,
  footer,
  steady,
}: Pick<DialogProps, "title" | "description" | "header" | "children" | "footer"> & { steady: boolean }) {
  return (
    <>
      {header ? (
        <div className="px-8 pt-8">
          <h2 className="sr-only">{title}</h2>
          {header}
        </div>
      ) : (
        <div className="px-8 pt-8">
          <Heading slot="title" level={2} dir="auto" className="text-lg font-semibold m-0 [overflow-wrap:anywhere]">
            {title}
          </Heading>
          {description && <div className="text-base text-muted mt-1">{description}</div>}
        </div>
      )}
      {children ? (
        // The body scrolls when the window is short; its parts keep their height, so an
        // alert is never squeezed under its own text.
        <div className={`flex flex-col gap-6 px-8 py-6 overflow-auto min-h-0 [&>*]:shrink-0 ${steady ? "flex-1" : ""}`}>
          {children}
        </div>
      ) : (
        <div className="h-6" />
      )}
      {footer && (
        <div className="flex flex-wrap items-center justify-end gap-4 px-8 py-6 border-t border-line">{footer}</div>
      )}
    </>
  );
}
