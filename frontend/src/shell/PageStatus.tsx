import { Icon } from "../components/Icon";

/** What the body shows while a page's module loads. */
export function PageLoading() {
  return (
    <div className="qv-page-loading" role="status" aria-label="Loading page">
      <Icon name="spinner" size={20} />
      <span className="qv-visually-hidden">Loading...</span>
    </div>
  );
}
