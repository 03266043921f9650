// The product name as a drawing: 300 × 60 units, shown 40 px high.
export function Wordmark() {
  return (
    <svg
      className="wordmark"
      viewBox="0 0 300 60"
      height="40"
      width="200"
      role="img"
      aria-label="Voxadeo"
    >
      <title>Voxadeo</title>
      <defs>
        <linearGradient id="wordmark-gradient" x1="0" y1="0" x2="1" y2="0">
          <stop offset="0" stopColor="#22d3ee" />
          <stop offset="1" stopColor="#0ea5e9" />
        </linearGradient>
      </defs>
      <text
        x="4"
        y="43"
        fontSize="38"
        fontFamily="-apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, Helvetica, Arial, sans-serif"
        fill="url(#wordmark-gradient)"
      >
        <tspan fontWeight="900" letterSpacing="-2">
          Voxa
        </tspan>
        <tspan fontWeight="400" letterSpacing="-0.5">
          deo
        </tspan>
      </text>
    </svg>
  );
}
