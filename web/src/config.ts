export const PRODUCT_WEBSITE = 'https://dorvex.dev'
