/** The text with its first letter in upper case ("linux" -> "Linux"). */
export const capitalised = (s: string): string => (s ? s[0].toUpperCase() + s.slice(1) : s);
