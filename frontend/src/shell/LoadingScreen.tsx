import { BrandMark } from "../components/BrandMark";

export function LoadingScreen() {
  return (
    <div className="qv-loading" role="status" aria-label="Loading application">
      <BrandMark size={28} detailed />
      <span className="qv-loading__text">Loading...</span>
    </div>
  );
}
