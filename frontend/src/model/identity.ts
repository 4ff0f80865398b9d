// Keys that follow an object's identity, for components whose state belongs
// to one record: keyed by it, such a component starts afresh with every new
// record instead of copying the record into its state when it changes.
const keys = new WeakMap<object, number>();
let last = 0;

/** The same number for the same object, a different one for every other object. */
export function identityKey(record: object): number {
  let key = keys.get(record);
  if (key === undefined) {
    key = ++last;
    keys.set(record, key);
  }
  return key;
}
