// The page's logger. Only errors reach the web view's console: debug and info
// lines are kept in the code as documentation and dropped here.
export const logger = {
  debug(_message: string, ..._extra: unknown[]): void {},
  info(_message: string, ..._extra: unknown[]): void {},
  error(message: string, ...extra: unknown[]): void {
    console.error(message, ...extra);
  },
};
