// Form fields: labelled text inputs, drop-downs, the link field with its history, and
// checkboxes. All share `inputClass` so that native inputs of other screens match.
import type { ReactNode } from "react";
import {
  Button as AriaButton,
  Checkbox as AriaCheckbox,
  ComboBox,
  FieldError as AriaFieldError,
  Input,
  Label,
  ListBox,
  ListBoxItem,
  Popover,
  Select as AriaSelect,
  SelectValue,
  Text,
  TextArea,
  TextField as AriaTextField,
} from "react-aria-components";
import { Check, ChevronDown, CircleExclamationPoint } from "lucide-react";
import { TipButton } from "./Button";
import { present, type Needs } from "./Needs";

export const inputClass = [
  "h-control-md w-full rounded-sm border border-input bg-bg px-4 text-base text-fg",
  "placeholder:text-muted focus:border-accent data-[focused]:border-accent",
  "data-[invalid]:border-danger aria-[invalid=true]:border-danger",
  "read-only:bg-surface data-[disabled]:opacity-45 disabled:opacity-45",
].join(" ");

export function FieldError({ children, id }: { children: ReactNode; id?: string }) {
  return (
    <div id={id} className="flex items-center gap-2 text-sm text-danger">
      <CircleExclamationPoint aria-hidden className="size-icon-sm" />
      <span>{children}</span>
    </div>
  );
}

export interface TextFieldProps {
  label: string;
  value: string;
  onChange: (v: string) => void;
  placeholder?: string;
  description?: ReactNode;
  error?: string | null;
  mono?: boolean;
  multiline?: boolean;
  autoFocus?: boolean;
  isReadOnly?: boolean;
  isDisabled?: boolean;
  suffix?: ReactNode;
  className?: string;
  type?: "text" | "password";
  onEnter?: () => void;
}

export function TextField(p: TextFieldProps) {
  const invalid = !!p.error;
  const cls = `${inputClass} ${p.mono ? "font-code text-sm" : ""}`;
  return (
    <AriaTextField
      value={p.value}
      onChange={p.onChange}
      isInvalid={invalid}
      isReadOnly={p.isReadOnly}
      isDisabled={p.isDisabled}
      autoFocus={p.autoFocus}
      type={p.type ?? "text"}
      className={`flex flex-col gap-2 ${p.className ?? ""}`}
    >
      <Label className="text-sm font-medium">{p.label}</Label>
      <div className="flex items-center gap-3">
        {p.multiline ? (
          // Two rows: the control height of one-line inputs would cut it to one.
          <TextArea
            rows={2}
            placeholder={p.placeholder}
            className={`${cls.replace("h-control-md", "h-auto")} py-2 resize-none`}
          />
        ) : (
          <Input
            placeholder={p.placeholder}
            spellCheck={false}
            className={cls}
            onKeyDown={(e) => {
              if (e.key === "Enter" && p.onEnter) {
                e.preventDefault();
                p.onEnter();
              }
            }}
          />
        )}
        {p.suffix}
      </div>
      {invalid ? (
        <AriaFieldError className="contents">
          <FieldError>{p.error}</FieldError>
        </AriaFieldError>
      ) : (
        p.description && (
          <Text slot="description" className="text-sm text-muted">
            {p.description}
          </Text>
        )
      )}
    </AriaTextField>
  );
}

export interface SelectItem {
  id: string;
  name: string;
}

export interface SelectProps<I extends SelectItem> {
  label: string;
  items: I[];
  selectedKey: string | null;
  onChange: (id: string) => void;
  isDisabled?: boolean;
  icon?: (item: I) => ReactNode;
  hideLabel?: boolean;
  className?: string;
}

export function Select<I extends SelectItem>(p: SelectProps<I>) {
  return (
    <AriaSelect
      selectedKey={p.selectedKey}
      onSelectionChange={(k) => k !== null && p.onChange(String(k))}
      isDisabled={p.isDisabled}
      className={`flex flex-col gap-2 min-w-0 ${p.className ?? ""}`}
    >
      <Label className={p.hideLabel ? "sr-only" : "text-sm font-medium"}>{p.label}</Label>
      <AriaButton className={`${inputClass} flex items-center justify-between gap-2 text-left`}>
        <SelectValue className="truncate data-[placeholder]:text-muted">
          {({ isPlaceholder, defaultChildren }) => (isPlaceholder ? "Choose…" : defaultChildren)}
        </SelectValue>
        <ChevronDown aria-hidden className="size-icon-md text-muted" />
      </AriaButton>
      <Popover className="min-w-[var(--trigger-width)] max-h-[320px] overflow-auto rounded-md border border-line bg-raised shadow-pop outline-none">
        <ListBox items={p.items} className="outline-none py-1">
          {(item) => (
            <ListBoxItem
              id={item.id}
              textValue={item.name}
              className="h-row flex items-center gap-4 px-4 cursor-default outline-none data-[focused]:bg-selected data-[selected]:font-medium"
            >
              {p.icon?.(item)}
              <span className="truncate">{item.name}</span>
            </ListBoxItem>
          )}
        </ListBox>
      </Popover>
    </AriaSelect>
  );
}

export interface ComboFieldProps {
  label: string;
  value: string;
  onChange: (v: string) => void;
  suggestions: string[];
  placeholder?: string;
  error?: string | null;
  autoFocus?: boolean;
}

export function ComboField(p: ComboFieldProps) {
  const items = p.suggestions.map((s) => ({ id: s, name: s }));
  return (
    <ComboBox
      inputValue={p.value}
      onInputChange={p.onChange}
      onSelectionChange={(k) => k !== null && p.onChange(String(k))}
      items={items}
      allowsCustomValue
      allowsEmptyCollection
      menuTrigger="manual"
      defaultFilter={() => true}
      isInvalid={!!p.error}
      autoFocus={p.autoFocus}
      className="flex flex-col gap-2"
    >
      <Label className="text-sm font-medium">{p.label}</Label>
      <div className="relative">
        <Input placeholder={p.placeholder} spellCheck={false} className={`${inputClass} font-code text-sm pr-14`} />
        <TipButton
          label="Recent links"
          className="absolute right-1 top-1/2 -translate-y-1/2 h-control-sm w-control-sm inline-flex items-center justify-center rounded-sm text-muted data-[hovered]:bg-surface"
        >
          <ChevronDown aria-hidden className="size-icon-md" />
        </TipButton>
      </div>
      {p.error && <FieldError>{p.error}</FieldError>}
      <Popover className="w-[var(--trigger-width)] max-h-[240px] overflow-auto rounded-md border border-line bg-raised shadow-pop outline-none">
        <ListBox
          className="outline-none py-1"
          renderEmptyState={() => <div className="px-4 py-2 text-sm text-muted">No recent links</div>}
        >
          {(item: SelectItem) => (
            <ListBoxItem
              id={item.id}
              textValue={item.name}
              className="h-row flex items-center px-4 font-code text-sm cursor-default outline-none data-[focused]:bg-selected"
            >
              <span className="truncate">{item.name}</span>
            </ListBoxItem>
          )}
        </ListBox>
      </Popover>
    </ComboBox>
  );
}

export function Checkbox({
  isSelected,
  onChange,
  children,
  "aria-label": ariaLabel,
  needs,
  isDisabled,
}: {
  isSelected: boolean;
  onChange: (v: boolean) => void;
  children?: ReactNode;
  "aria-label"?: string;
  isDisabled?: boolean;
  /** The commands a change runs: without them the box is not shown. */
  needs?: Needs;
}) {
  if (!present(needs)) return null;
  return (
    <AriaCheckbox
      isSelected={isSelected}
      onChange={onChange}
      aria-label={ariaLabel}
      isDisabled={isDisabled}
      className="group flex items-center gap-4 min-h-[28px] cursor-default outline-none data-[focus-visible]:outline-none data-[disabled]:opacity-45"
    >
      {({ isSelected: on }) => (
        <>
          <span
            className={[
              "size-[16px] shrink-0 rounded-xs border inline-flex items-center justify-center",
              "group-data-[focus-visible]:outline-2 group-data-[focus-visible]:outline-focus group-data-[focus-visible]:outline-offset-1",
              on ? "bg-accent border-accent text-on-accent" : "bg-bg border-input",
            ].join(" ")}
          >
            {on && <Check aria-hidden className="size-[12px]" style={{ strokeWidth: 3 }} />}
          </span>
          {children && <span>{children}</span>}
        </>
      )}
    </AriaCheckbox>
  );
}
