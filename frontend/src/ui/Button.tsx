// Buttons: text buttons, icon-only buttons with their tooltip, and the tooltip bubble.
import type { ReactNode, Ref } from "react";
import {
  Button as AriaButton,
  type ButtonProps as AriaButtonProps,
  Tooltip,
  TooltipTrigger,
  type TooltipProps,
} from "react-aria-components";
import { LoaderCircle } from "lucide-react";
import { present, type Needs } from "./Needs";

export type ButtonVariant = "primary" | "secondary" | "ghost" | "danger";
export type ButtonSize = "sm" | "md" | "lg";

const VARIANT: Record<ButtonVariant, string> = {
  primary: "bg-accent text-on-accent data-[hovered]:bg-accent-hover data-[pressed]:bg-accent-hover",
  secondary: "bg-raised text-fg border border-input data-[hovered]:bg-surface data-[pressed]:bg-selected",
  ghost: "bg-transparent text-fg border border-transparent data-[hovered]:bg-surface data-[pressed]:bg-selected",
  danger: "bg-danger text-on-accent data-[hovered]:opacity-90 data-[pressed]:opacity-80",
};

const SIZE: Record<ButtonSize, string> = {
  sm: "h-control-sm px-4 text-sm",
  md: "h-control-md px-6 text-base",
  lg: "h-control-lg px-8 text-base",
};

export interface ButtonProps extends Omit<AriaButtonProps, "children" | "className"> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  icon?: ReactNode;
  children?: ReactNode;
  className?: string;
  /** The commands the button runs: without them it is not shown. */
  needs?: Needs;
}

export function Button({
  variant = "secondary",
  size = "md",
  icon,
  children,
  className,
  isPending,
  needs,
  ...rest
}: ButtonProps) {
  if (!present(needs)) return null;
  return (
    <AriaButton
      {...rest}
      isPending={isPending}
      className={[
        "inline-flex items-center justify-center gap-3 whitespace-nowrap select-none rounded-sm font-medium",
        "transition-colors data-[disabled]:opacity-45 data-[pending]:cursor-wait",
        VARIANT[variant],
        SIZE[size],
        className ?? "",
      ].join(" ")}
    >
      {isPending ? <LoaderCircle aria-hidden className="size-icon-md spin" /> : icon}
      {children}
    </AriaButton>
  );
}

export function TooltipBox({
  children,
  className,
  ...props
}: Omit<TooltipProps, "children"> & { children: ReactNode }) {
  return (
    <Tooltip
      offset={6}
      {...props}
      className={[
        "max-w-[280px] rounded-sm bg-fg text-bg text-xs px-4 py-2 shadow-pop pointer-events-none",
        className ?? "",
      ].join(" ")}
    >
      {children}
    </Tooltip>
  );
}

export function TooltipContent({ label, shortcut }: { label: string; shortcut?: string }) {
  return (
    <>
      {label}
      {shortcut && <span className="ml-3 font-code opacity-75">{shortcut}</span>}
    </>
  );
}

export interface TipButtonProps extends Omit<AriaButtonProps, "children" | "className"> {
  /** The accessible name and the tooltip text. */
  label: string;
  shortcut?: string;
  children: ReactNode;
  className?: string;
  ref?: Ref<HTMLButtonElement>;
}

/**
 * An icon-only button in a shape of its own (a row's chevron or pencil, a field's cross): its
 * label is its accessible name and its tooltip, as for every icon-only control.
 */
export function TipButton({ label, shortcut, children, className, ...rest }: TipButtonProps) {
  return (
    <TooltipTrigger delay={600} closeDelay={0}>
      <AriaButton {...rest} aria-label={label} className={className}>
        {children}
      </AriaButton>
      <TooltipBox>
        <TooltipContent label={label} shortcut={shortcut} />
      </TooltipBox>
    </TooltipTrigger>
  );
}

export interface IconButtonProps extends TipButtonProps {
  size?: "sm" | "md";
  needs?: Needs;
}

export function IconButton({ size = "md", className, needs, ...rest }: IconButtonProps) {
  if (!present(needs)) return null;
  return (
    <TipButton
      {...rest}
      className={[
        "inline-flex items-center justify-center rounded-sm text-muted transition-colors",
        "data-[hovered]:bg-surface data-[hovered]:text-fg data-[pressed]:bg-selected data-[disabled]:opacity-45",
        size === "sm" ? "h-control-sm w-control-sm" : "h-control-md w-control-md",
        className ?? "",
      ].join(" ")}
    />
  );
}
