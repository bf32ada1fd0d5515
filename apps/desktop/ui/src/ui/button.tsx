/**
 * The shared buttons of every view. A button is never a form submit unless
 * asked; an icon button shows its accessible label as its tooltip.
 */
import type { ButtonHTMLAttributes, ReactNode, Ref } from "react";
import { Tooltip } from "radix-ui";
import { cx } from "./class-names";

export type ButtonVariant = "default" | "quiet" | "primary" | "danger";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  ref?: Ref<HTMLButtonElement>;
}

export function Button({ variant = "default", type = "button", className, ...rest }: ButtonProps) {
  return <button type={type} className={cx("v1-button", `v1-button-${variant}`, className)} {...rest} />;
}

export interface IconButtonProps extends Omit<ButtonProps, "children" | "aria-label"> {
  /** The accessible name, also shown as the tooltip. */
  label: string;
  icon: ReactNode;
  /** Text shown beside the icon (the label stays the accessible name). */
  text?: ReactNode;
  tooltipSide?: "top" | "right" | "bottom" | "left";
}

export function IconButton({ label, icon, text, tooltipSide, className, variant = "quiet", ...rest }: IconButtonProps) {
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>
        <Button
          variant={variant}
          aria-label={label}
          className={cx("v1-icon-button", text !== undefined && "v1-icon-button-text", className)}
          {...rest}
        >
          {icon}
          {text !== undefined && <span className="v1-button-text">{text}</span>}
        </Button>
      </Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content className="v1-tooltip" side={tooltipSide} sideOffset={6}>
          {label}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

/** Tooltips open after 350 ms and close at once; one provider at the root. */
export function TooltipProvider({ children }: { children: ReactNode }) {
  return (
    <Tooltip.Provider delayDuration={350} skipDelayDuration={0}>
      {children}
    </Tooltip.Provider>
  );
}
