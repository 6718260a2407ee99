// The benchmarks' command line: "--name=value" and "--flag" (true) as one object. The
// value is everything after the first "=", so it may hold "=" itself.
export const args = Object.fromEntries(
  process.argv.slice(2).map((a) => {
    const [k, ...v] = a.replace(/^--/, "").split("=");
    return [k, v.length ? v.join("=") : true];
  }),
);
