export type HarnessErrorCode = "invalid_record" | "invalid_transition" | "stale_runtime";

const MESSAGES: Record<HarnessErrorCode, string> = {
  invalid_record: "Invalid Verdanook logbook record",
  invalid_transition: "Invalid Verdanook session transition",
  stale_runtime: "Input does not belong to the controlling dock and runtime",
};

export class HarnessError extends Error {
  readonly code: HarnessErrorCode;

  constructor(code: HarnessErrorCode) {
    super(MESSAGES[code]);
    this.name = "HarnessError";
    this.code = code;
  }
}
